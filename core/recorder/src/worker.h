#pragma once
// The recorder's worker and what its front end sends it: the only code that
// touches the recording file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/cycle_record/cycle_record.h"
#include "kiv/image_hub/image_hub.h"
#include "kiv/mcap/writer.h"
#include "kiv/recorder/recorder.h"
#include "work_queue.h"

namespace kiv::recorder {

// Log records and error texts name the recorder as its users know it, by the
// Python class McapWriter.
inline constexpr std::string_view kLogTarget = "mcap_writer";

// While cycles come, the worker is not woken for them: it looks at the queue
// every poll period, so that write_cycle makes no system call. The period
// follows the loop: half the interval between the cycles it has been
// receiving (a running average), within kFastestPoll and kSlowestPoll, so a
// cycle waits about half a cycle at most, and a 100 Hz loop costs a wake-up
// every 5 ms, not every millisecond. After a stretch of kIdleBeforeSleep
// without an item it sleeps until a sender wakes it (the next cycle, a Start
// or Stop, the recorder going), so an idle recorder costs nothing. A queue
// that passes half full wakes it at once.
inline constexpr std::chrono::milliseconds kFastestPoll{1};
inline constexpr std::chrono::milliseconds kSlowestPoll{5};
inline constexpr std::chrono::milliseconds kIdleBeforeSleep{100};

// The poll period of the rule above.
class PollPeriod {
 public:
  using Clock = std::chrono::steady_clock;
  // `cycles` (at least one) were taken in the look at `now`.
  void received(std::size_t cycles, Clock::time_point now);
  // The worker slept: the time asleep is no interval between cycles.
  void restart() { measuring_ = false; }
  Clock::duration period() const { return period_; }

 private:
  bool measuring_ = false;       // a look with cycles came since the start or the last sleep
  bool averaged_ = false;        // the average holds at least one interval
  Clock::time_point last_look_;  // the last look that took cycles
  double average_ns_ = 0;        // the running average of the interval between cycles
  Clock::duration period_ = kFastestPoll;
};

// With chunk_seconds, when the worker closes the open chunk (a chunk per
// cycle otherwise): before a cycle logged chunk_seconds or more after the
// chunk's first cycle, and once the chunk has been open chunk_seconds by the
// worker's clock, which also closes it when the cycles stop coming or their
// log time stalls. A chunk's age counts from the later of the last look that
// found the queue empty before its first cycle (which had not arrived then)
// and the previous chunk's close, so that a cycle acknowledged more than
// chunk_seconds and a poll period before a kill is in the file. The worker
// also closes chunks at a split and at the stop, and the writer at 768 KiB.
class ChunkSpan {
 public:
  using Clock = std::chrono::steady_clock;
  ChunkSpan(double chunk_seconds, Clock::time_point now);
  // The queue was found empty at `now`.
  void found_empty(Clock::time_point now) { last_empty_ = now; }
  // Whether the open chunk must be closed before a cycle logged at
  // `log_time` (ns) is written at `now`.
  bool close_before(std::uint64_t log_time, Clock::time_point now) const;
  // Whether the open chunk has been open its span by `now`.
  bool due(Clock::time_point now) const { return open_ && now - opened_ >= span_; }
  // When the open chunk falls due; only while one is open.
  Clock::time_point due_at() const { return opened_ + span_; }
  bool open() const { return open_; }
  // A cycle logged at `log_time` went into the chunk.
  void wrote(std::uint64_t log_time);
  // The chunk was closed at `now`.
  void closed(Clock::time_point now);

 private:
  Clock::duration span_;
  std::uint64_t span_ns_;
  bool open_ = false;
  std::uint64_t first_log_time_ = 0;
  Clock::time_point opened_{}, last_empty_, last_close_;
};

struct StartItem {
  std::string path;
  RecordingOptions options;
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

// Frames taken from an image hub: each frame the hub still holds, numbered
// above the cursor's floor, is taken once, by the first collection whose time
// limit reaches its timestamp; frames taken together keep submission order.
// The handle keeps the hub's state alive while attached.
class ImageHubFrames final : public FrameSource {
 public:
  ImageHubFrames(ImageHub hub, std::uint64_t cursor) : hub_(std::move(hub)), cursor_(cursor) {}
  std::vector<ImageData> drain_images_until(double until) override { return hub_.take_frames(cursor_, until); }

 private:
  ImageHub hub_;
  image_hub::ImageHubCursor cursor_;
};

// The recorder's frame source, shared with its worker. A source is only ever
// called with the slot's mutex held. An unusable mutex is a Fault
// ("McapWriter image hub lock poisoned").
class FrameSourceSlot {
 public:
  void set(std::shared_ptr<FrameSource> source);
  // Frames from the source in the slot, none without one.
  std::vector<ImageData> drain_images_until(double until);

 private:
  std::unique_lock<std::mutex> lock();
  std::mutex mutex_;
  std::shared_ptr<FrameSource> source_;  // guarded by mutex_
};

// Cameras whose frames the recording refuses because the writer has no
// channel id left for them. Each is logged once, as an error; the frames are
// skipped and everything else is recorded.
class RefusedCameras {
 public:
  // Bounds the names remembered; cameras refused beyond it are not logged.
  static constexpr std::size_t kMaxRemembered = 65536;
  void refuse(std::string_view camera, std::string_view error);

 private:
  std::unordered_set<std::string> names_;
};

// Seconds to nanoseconds, truncated toward zero; negative and NaN give 0,
// 2^64 and beyond give 2^64 - 1.
std::uint64_t to_nanoseconds(double seconds) noexcept;

// Whether a cycle's obs_timestamp is far from seconds since the epoch (beyond
// the year 5000 either way, or not a number): most likely milliseconds or
// nanoseconds passed as seconds. Such a cycle is recorded as it is, and the
// first of a recording is logged as a warning.
bool implausible_timestamp(double seconds) noexcept;

// Options of every recording file.
mcap::Options recording_options();

// Writes frames on their camera channels ("/kiv/images/" + camera) with the
// low 32 bits of `sequence`; the frames of a camera that gets no channel are
// skipped (see RefusedCameras). write_frame writes one frame already encoded.
Result<void> write_images(mcap::Writer& writer, std::uint64_t sequence,
                          const std::vector<ImageData>& frames, RefusedCameras& refused);
Result<void> write_frame(mcap::Writer& writer, std::uint64_t sequence, std::string_view camera, double timestamp,
                         ByteView data, RefusedCameras& refused);

// The worker's loop: returns when a Stop was handled or the queue closed,
// with success or the error text that ended it. A failed write to the file
// ends it ("Failed to write file: ..."), after the step's own error is
// logged: the file cannot be completed, and what follows would be lost.
Result<void> run_worker(Receiver<WorkItem>& receiver, FrameSourceSlot& frames);

}  // namespace kiv::recorder
