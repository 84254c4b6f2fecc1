#pragma once
// The recorder: the caller's side waits for nothing and makes no system call
// while cycles keep coming; it numbers each encoded cycle record and offers it
// to a bounded queue. A worker thread owned by the recorder ("kiv-recorder")
// takes the items in order and does all file work (open, add the frames due,
// write, flush after every cycle or chunk, begin the next file of a series,
// complete the files). The worker looks at the queue at half the interval
// between cycles (1 to 5 ms) while they come and sleeps once they have stopped
// coming (see worker.h). It is detached and never joined; it holds its own
// references to the state it uses, so it may outlive the recorder.
//
// A failed write to the file ends the worker, as a file that cannot be created
// does: from then on the recorder refuses cycles with "Channel closed".
//
// In a forked child, a recorder made by the parent has no worker: it refuses
// cycles with "Channel closed", and neither its stop nor its destruction
// touches the queue or the parent's file.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/cycle_record/cycle_record.h"
#include "kiv/image_hub/image_hub.h"

namespace kiv::recorder {

using cycle_record::CycleRecordData;
using cycle_record::EncodedCycle;
using image_hub::ImageData;
using image_hub::ImageHub;

// Cycles the work queue holds; a cycle offered to a full queue is dropped.
inline constexpr std::size_t kQueueCapacity = 1024;
// Room beyond the cycles for the recording's Start and Stop, the only two
// items a recorder ever needs handled, so that neither waits for room.
inline constexpr std::size_t kControlReserve = 2;

// Camera frames for the recording. The worker asks for them before it writes
// a cycle that carries no frames of its own (up to the cycle's obs_timestamp)
// and at the stop (up to the stop timestamp). Called on the worker thread
// only, with the recorder's frame source mutex held: a hub's own mutex is
// always taken after it.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::vector<ImageData> drain_images_until(double until) = 0;
};

// How a recording is laid out beyond its path; nothing set gives one file
// with a chunk per cycle.
struct RecordingOptions {
  // With either split, the path names a series: files "{stem}_{index:04d}{suffix}"
  // beside it. The next file begins with the first cycle whose log time is
  // split_seconds or more after the current file's first cycle, or once the
  // current file holds split_bytes (its chunk waiting included).
  std::optional<double> split_seconds{};
  std::optional<std::int64_t> split_bytes{};
  // The completed files of the series kept: older ones are deleted.
  std::optional<std::int64_t> keep_files{};
  // Cycles gathered into one chunk: closed before a cycle chunk_seconds or
  // more of log time after its first, and once open chunk_seconds by the
  // worker's clock. Unset: a chunk per cycle.
  std::optional<double> chunk_seconds{};

  bool series() const { return split_seconds.has_value() || split_bytes.has_value(); }
};

// Success, or the text of a ValueError naming the first option that is not
// a positive (finite) value, or keep_files without a split.
Result<void> check_options(const RecordingOptions& options);

class Recorder {
 public:
  // Starts the worker; a thread that cannot be created is a Fault
  // ("failed to spawn thread: ...").
  Recorder();
  // Stops (as stop()) and releases the sending end; the worker completes the
  // file on its own. Never waits.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Asks the worker to open the file (the first of a series); success when
  // already recording to that path. Never waits; checks on the caller's
  // thread what it can without opening a file. Errors: those of
  // check_options; the system's error for a file that cannot be written or
  // made (its errno in Error::system_error: a missing directory, no
  // permission, a directory at the path); "McapWriter is recording to \"a\":
  // start(\"b\") needs a McapWriter of its own" while recording to another
  // path; "Channel closed" (the worker has ended, was sent a stop, or is not
  // in this process).
  Result<void> start(std::string path, RecordingOptions options = {});
  // Numbers the record and offers it without waiting. Errors: "McapWriter not
  // started" (no number used), "McapWriter queue full; dropping cycle" and
  // "Channel closed" (the number stays used).
  Result<std::uint64_t> write_cycle(EncodedCycle cycle);
  // The same for a typed record, encoded first; a record that cannot be
  // encoded fails with "Serialization failed: ..." and uses no number.
  Result<std::uint64_t> write_cycle(CycleRecordData record);
  // Ends the recording: the worker writes the frames still due (up to the
  // stop timestamp; without one, all of them) and completes the file, after
  // every cycle queued before. Never waits, not even for room in a full
  // queue. A recorder that is not recording ignores it.
  void stop();
  void stop_at(double stop_timestamp);
  std::uint64_t current_sequence() const noexcept { return sequence_.load(); }

  // Replaces the source of camera frames (none: no frames are collected).
  void set_frame_source(std::shared_ptr<FrameSource> source);
  // Takes the frames of `hub` from now on, in place of any other source;
  // frames numbered up to `cursor` are never taken. The window and the clamp
  // flag are accepted for callers' sake but change nothing: every cycle
  // without frames of its own collects, limited only by what the hub still
  // holds. The recorder keeps the hub's state alive while it takes from it.
  void attach_image_hub(ImageHub hub, double window_sec, bool capture_images_on_clamp,
                        std::uint64_t cursor);

  // Stops every recorder of this process that is still recording, then waits
  // until every worker with a recording in hand has completed its file, for
  // at most `limit` in all. True when all completed in time. The exit
  // sequence (kiv/common/lifecycle.h) runs it with a limit of 10 s, once a
  // recorder has been made.
  static bool stop_all_and_wait(std::chrono::milliseconds limit);

 private:
  struct Sending;  // the sending end of the work queue
  struct Shared;   // what the worker shares: the frame source, the count of recording workers
  void send_stop(double stop_timestamp);
  // False in a forked child for a recorder made before the fork.
  bool worker_in_this_process() const noexcept;

  std::unique_ptr<Sending> sending_;
  std::atomic<std::uint64_t> sequence_{0};
  std::mutex start_mutex_;  // held through a start
  std::string path_;        // the path of the last start; guarded by start_mutex_
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_sent_{false};  // the worker ends at that Stop: later Starts and Stops are moot
  std::uint32_t fork_generation_;       // of the process whose worker this is
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::recorder
