#pragma once
// The recorder: the caller's side waits for nothing; it numbers each encoded
// cycle record and offers it to a bounded queue. A worker thread owned by the
// recorder takes the items in order and does all file work (open, add the
// frames due, write, flush after every cycle, complete the file at stop).
// The worker is detached and never joined; it holds its own references to the
// state it uses, so it may outlive the recorder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/mcap_writer/cycle_record.h"
#include "kiv/mcap_writer/image_hub.h"
#include "kiv/mcap_writer/mcap_file.h"
#include "kiv/mcap_writer/work_queue.h"

namespace kiv::mcap_writer {

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::chrono::milliseconds kReceiveLimit{50};

struct StartItem {
  std::string path;
};
struct CycleItem {
  EncodedCycle cycle;
  std::uint64_t sequence = 0;
};
struct StopItem {
  std::uint64_t sequence = 0;
  double stop_timestamp = 0.0;  // seconds; +inf takes every frame still waiting
};
using WorkItem = std::variant<StartItem, CycleItem, StopItem>;

// Camera frames for the recording. The worker asks for them before it encodes
// a cycle that carries no frames of its own (up to the cycle's obs_timestamp)
// and at the stop (up to the stop timestamp). Called on the worker thread
// only, with the recorder's attachment mutex held.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::vector<ImageData> drain_until(double until) = 0;
};

// Frames taken from an image hub: each frame the hub still holds, numbered
// above the cursor's floor, is taken once, by the first collection whose time
// limit reaches its timestamp; frames taken together keep submission order.
// The handle keeps the hub's state alive while attached.
class ImageHubFrames final : public FrameSource {
 public:
  ImageHubFrames(ImageHub hub, std::uint64_t cursor) : hub_(std::move(hub)), cursor_(cursor) {}
  std::vector<ImageData> drain_until(double until) override { return hub_.take_frames(cursor_, until); }

 private:
  ImageHub hub_;
  ImageHubCursor cursor_;
};

// The recorder's attachment slot, shared with its worker. A source is only
// ever called with the slot's mutex held, so a hub's mutex is always taken
// after it. An unusable mutex is a Fault ("McapWriter image hub lock poisoned").
class Attachment {
 public:
  void set(std::shared_ptr<FrameSource> source);
  // Frames from the attached source, none without one.
  std::vector<ImageData> drain_until(double until);

 private:
  std::unique_lock<std::mutex> lock();
  std::mutex mutex_;
  std::shared_ptr<FrameSource> source_;  // guarded by mutex_
};

// Seconds to nanoseconds, truncated toward zero; negative and NaN give 0,
// 2^64 and beyond give 2^64 - 1.
std::uint64_t to_nanoseconds(double seconds) noexcept;

// Options of every recording file.
mcap::Options recording_options();

// Writes frames on their camera channels ("/kiv/images/" + camera) with the
// low 32 bits of `sequence`.
Result<void> write_images(mcap::Writer& writer, std::uint64_t sequence,
                          const std::vector<ImageData>& frames);

// The worker's loop: returns when a Stop was handled or the queue closed,
// with success or the error text that ended it.
Result<void> run_worker(Receiver<WorkItem>& receiver, Attachment& attachment);

class McapWriter {
 public:
  // Starts the worker; a thread that cannot be created is a Fault
  // ("failed to spawn thread: ...").
  McapWriter();
  // Stops (as stop()) and releases the sending end; the worker completes the
  // file on its own.
  ~McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Asks the worker to open the file; success when already started.
  // Waits for room in a full queue. Error: "Channel closed".
  Result<void> start(std::string path);
  // Numbers the record and offers it without waiting. Errors: "McapWriter not
  // started" (no number used), "McapWriter queue full; dropping cycle" and
  // "Channel closed" (the number stays used).
  Result<std::uint64_t> write_cycle(EncodedCycle cycle);
  // The same for a typed record, encoded first; a record that cannot be
  // encoded fails with "Serialization failed: ..." and uses no number.
  Result<std::uint64_t> write_cycle(CycleRecordData record);
  void stop();
  void stop_at(double stop_timestamp);
  std::uint64_t current_sequence() const noexcept { return sequence_.load(); }
  void attach_frame_source(std::shared_ptr<FrameSource> source);
  // Replaces the attachment with `hub`; frames numbered up to `cursor` are
  // never taken. The window and the clamp flag are accepted for callers'
  // sake but change nothing: every cycle without frames of its own collects,
  // limited only by what the hub still holds.
  void attach_image_hub(ImageHub hub, double window_sec, bool capture_images_on_clamp,
                        std::uint64_t cursor);

  // At process exit: stops every recorder that is still recording, then waits
  // until every worker with a recording in hand has completed its file, for
  // at most `limit` in all. True when all completed in time.
  static bool stop_all_and_wait(std::chrono::milliseconds limit);

 private:
  struct Shared;
  explicit McapWriter(std::pair<Sender<WorkItem>, Receiver<WorkItem>> queue);
  // Without a deadline the Stop waits for room as long as it takes.
  void send_stop(double stop_timestamp,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  Sender<WorkItem> sender_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<bool> started_{false};
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::mcap_writer
