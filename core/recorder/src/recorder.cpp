#include "kiv/recorder/recorder.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "kiv/common/fault.h"
#include "kiv/common/log.h"
#include "kiv/common/strings.h"
#include "worker.h"

namespace kiv::recorder {

// ---------------------------------------------------------------------------
// Process-wide record of recorders, for the stop at process exit.

namespace {

// Lives until the very end of the process: detached workers may still signal
// it while static objects are being destroyed.
template <class T>
union Immortal {
  T value;
  Immortal() : value() {}
  ~Immortal() {}
};

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_set<Recorder*> live;    // guarded by mutex
  std::size_t recording_workers = 0;     // workers that were sent a Start and have not ended
};

Registry& registry() {
  static Immortal<Registry> instance;
  return instance.value;
}

}  // namespace

struct Recorder::Sending {
  Sender<WorkItem> sender;
};

struct Recorder::Shared {
  FrameSourceSlot frames;
  // Set while this recorder's worker counts among the recording workers; the
  // side that clears it gives the count back.
  std::atomic<bool> counted{false};

  void count() {
    if (counted.exchange(true)) return;
    std::lock_guard lock(registry().mutex);
    ++registry().recording_workers;
  }
  void uncount() {
    if (!counted.exchange(false)) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    --r.recording_workers;
    r.idle.notify_all();  // under the lock: the registry must not be touched after it
  }
};

// ---------------------------------------------------------------------------
// Frame source slot

std::unique_lock<std::mutex> FrameSourceSlot::lock() {
  try {
    return std::unique_lock(mutex_);
  } catch (const std::system_error&) {
    throw Fault("McapWriter image hub lock poisoned");
  }
}

void FrameSourceSlot::set(std::shared_ptr<FrameSource> source) {
  std::shared_ptr<FrameSource> previous;  // released after the unlock
  auto held = lock();
  previous = std::exchange(source_, std::move(source));
}

std::vector<ImageData> FrameSourceSlot::drain_images_until(double until) {
  auto held = lock();
  if (!source_) return {};
  return source_->drain_images_until(until);
}

// ---------------------------------------------------------------------------
// Front end

Recorder::Recorder() : shared_(std::make_shared<Shared>()) {
  auto [sender, receiver] = make_queue<WorkItem>(kQueueCapacity);
  sending_ = std::make_unique<Sending>(std::move(sender));
  try {
    std::thread([receiver = std::move(receiver), shared = shared_]() mutable {
      // A batch thread keeps its share of the processor but does not preempt
      // the control loop's thread when an item wakes it up. Best effort.
      sched_param param{};
      (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
      Result<void> result;
      try {
        result = run_worker(receiver, shared->frames);
      } catch (const std::bad_alloc&) {
        throw;  // running out of memory ends the process, as anywhere in native code
      } catch (const std::exception& e) {
        // An internal fault (such as an unusable lock) ends this worker only.
        result = fail(e.what());
      }
      if (!result) KIV_LOG(log::Level::Error, kLogTarget, "McapWriter worker failed: ", result.error().message);
      receiver.release();  // the front end now sees "Channel closed"
      shared->uncount();
    }).detach();
  } catch (const std::system_error& e) {
    throw Fault(str_cat("failed to spawn thread: ", e.what()));
  }
  std::lock_guard lock(registry().mutex);
  registry().live.insert(this);
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(registry().mutex);
    registry().live.erase(this);
  }
  stop();
  sending_->sender.release();
}

Result<void> Recorder::start(std::string path) {
  if (started_.load()) return {};
  started_.store(true);
  // Counted before it is sent, so that a worker that ends at once gives it back.
  shared_->count();
  if (sending_->sender.send(StartItem{std::move(path)}) != SendStatus::Sent) {
    shared_->uncount();
    return fail("Channel closed");
  }
  return {};
}

Result<std::uint64_t> Recorder::write_cycle(CycleRecordData record) {
  if (!started_.load()) return fail("McapWriter not started");
  auto cycle = cycle_record::encode_cycle(std::move(record));
  if (!cycle) return fail(str_cat("Serialization failed: ", cycle.error().message));
  return write_cycle(std::move(*cycle));
}

Result<std::uint64_t> Recorder::write_cycle(EncodedCycle cycle) {
  if (!started_.load()) return fail("McapWriter not started");
  const std::uint64_t sequence = sequence_.fetch_add(1);
  switch (sending_->sender.try_send(CycleItem{std::move(cycle), sequence})) {
    case SendStatus::Sent:
      return sequence;
    case SendStatus::Full:
      return fail("McapWriter queue full; dropping cycle");
    case SendStatus::Closed:
      break;
  }
  return fail("Channel closed");
}

void Recorder::send_stop(double stop_timestamp,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!started_.exchange(false)) return;
  const std::uint64_t sequence = sequence_.fetch_add(1);
  // A gone worker has nothing to stop.
  if (deadline)
    (void)sending_->sender.send_until(StopItem{sequence, stop_timestamp}, *deadline);
  else
    (void)sending_->sender.send(StopItem{sequence, stop_timestamp});
}

void Recorder::stop() { send_stop(std::numeric_limits<double>::infinity()); }

void Recorder::stop_at(double stop_timestamp) { send_stop(stop_timestamp); }

void Recorder::set_frame_source(std::shared_ptr<FrameSource> source) {
  shared_->frames.set(std::move(source));
}

void Recorder::attach_image_hub(ImageHub hub, double /*window_sec*/,
                                bool /*capture_images_on_clamp*/, std::uint64_t cursor) {
  set_frame_source(std::make_shared<ImageHubFrames>(std::move(hub), cursor));
}

bool Recorder::stop_all_and_wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // A stop may wait for room in a full queue (the worker makes room without
  // the registry), but never past the deadline: a stalled worker must not
  // hold up the exit.
  for (Recorder* recorder : r.live) recorder->send_stop(std::numeric_limits<double>::infinity(), deadline);
  return r.idle.wait_until(lock, deadline, [&] { return r.recording_workers == 0; });
}

}  // namespace kiv::recorder
