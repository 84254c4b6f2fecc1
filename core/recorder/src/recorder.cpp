#include "kiv/recorder/recorder.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "kiv/common/fault.h"
#include "kiv/common/immortal.h"
#include "kiv/common/lifecycle.h"
#include "kiv/common/log.h"
#include "kiv/common/strings.h"
#include "recording_files.h"
#include "worker.h"

namespace kiv::recorder {

// ---------------------------------------------------------------------------
// Process-wide record of recorders, for the stop at process exit and for forks.

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_set<Recorder*> live;    // guarded by mutex
  std::size_t recording_workers = 0;     // workers that were sent a Start and have not ended
};

Registry& registry() {
  // Detached workers may still signal it while static objects are destroyed.
  static Immortal<Registry> instance;
  return instance.value;
}

// Every recording still open is stopped and completed before the process ends.
constexpr std::chrono::seconds kExitWait{10};

// The registry's mutex is held across fork(), so that the child's copy is in
// a known state; the child then forgets the parent's recorders and workers
// (mcap::BufferedFile closes the child's copies of the locked recording files).
void handle_forks_and_exit() {
  lifecycle::on_fork(lifecycle::ForkStep::RecorderRegistry,
                     {.prepare = [] { registry().mutex.lock(); },
                      .parent = [] { registry().mutex.unlock(); },
                      .child =
                          [] {
                            Registry& r = registry();
                            r.live.clear();
                            r.recording_workers = 0;
                            std::construct_at(&r.idle);  // a waiter in the parent is not in this process
                            r.mutex.unlock();
                          }});
  lifecycle::at_exit(lifecycle::ExitStep::StopRecordings, [] { (void)Recorder::stop_all_and_wait(kExitWait); });
}

}  // namespace

namespace {

// What a start can tell on the caller's thread without opening the file or
// waiting for anything: a file that exists can be written, or else its
// directory exists and new files can be made in it. What only an open can
// tell (a lock, a full disk) the worker reports.
Result<void> check_creatable(const std::string& path) {
  auto refused = [](int error) { return fail_system(error, system_error_text(error)); };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return refused(EISDIR);
    if (::access(path.c_str(), W_OK) != 0) return refused(errno);
    return {};
  }
  if (errno != ENOENT) return refused(errno);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string directory = parent.empty() ? std::string(".") : parent.string();
  if (::stat(directory.c_str(), &st) != 0) return refused(errno);
  if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR);
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return refused(errno);
  return {};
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
  // Forks count from here: a recorder made under another generation has its
  // worker in another process.
  handle_forks_and_exit();
  fork_generation_ = lifecycle::fork_generation();
  auto [sender, receiver] = make_queue<WorkItem>(kQueueCapacity, kControlReserve);
  sending_ = std::make_unique<Sending>(std::move(sender));
  try {
    std::thread worker([receiver = std::move(receiver), shared = shared_]() mutable {
      // A batch thread keeps its share of the processor but does not preempt
      // the control loop's thread when it wakes up (every poll period while
      // cycles come). Best effort.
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
      receiver.close();  // the front end now sees "Channel closed"
      // Cycles that were accepted but will never be written are not dropped silently.
      std::size_t discarded = 0;
      for (std::optional<WorkItem> item; receiver.try_receive(item) == ReceiveStatus::Received; item.reset())
        discarded += std::holds_alternative<CycleItem>(*item);
      if (discarded != 0)
        KIV_LOG(log::Level::Error, kLogTarget, "McapWriter: ", discarded, " queued cycles discarded");
      receiver.release();
      shared->uncount();
    });
    // Named by its creator, so that it carries its name from the start (for
    // top -H and for real-time set-ups that look threads up by name).
    pthread_setname_np(worker.native_handle(), "kiv-recorder");
    worker.detach();
  } catch (const std::system_error& e) {
    throw Fault(str_cat("failed to spawn thread: ", e.what()));
  }
  std::lock_guard lock(registry().mutex);
  registry().live.insert(this);
}

Recorder::~Recorder() {
  if (!worker_in_this_process()) {
    // The parent's worker and its file are not ours to stop or wake.
    sending_->sender.abandon();
    return;
  }
  {
    std::lock_guard lock(registry().mutex);
    registry().live.erase(this);
  }
  stop();
  sending_->sender.release();
}

bool Recorder::worker_in_this_process() const noexcept {
  return fork_generation_ == lifecycle::fork_generation();
}

Result<void> Recorder::start(std::string path, RecordingOptions options) {
  if (auto checked = check_options(options); !checked) return checked;
  if (!worker_in_this_process()) return fail("Channel closed");
  std::lock_guard lock(start_mutex_);
  if (started_.load()) {
    if (path == path_) return sending_->sender.receiver_alive() ? Result<void>() : fail("Channel closed");
    return fail(str_cat("McapWriter is recording to ", in_quotes(path_), ": start(", in_quotes(path),
                        ") needs a McapWriter of its own"));
  }
  // A worker that was sent a Stop ends there and would never handle a Start.
  if (stop_sent_.load()) return fail("Channel closed");
  // A series is made of the files beside its path: the first of them is checked.
  if (auto creatable = check_creatable(options.series() ? series_file_path(path, 0) : path); !creatable)
    return creatable;
  started_.store(true);
  path_ = path;
  // Counted before it is sent, so that a worker that ends at once gives it back.
  shared_->count();
  if (sending_->sender.send_urgent(StartItem{std::move(path), options}) != SendStatus::Sent) {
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
  if (!worker_in_this_process()) return fail("Channel closed");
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

void Recorder::send_stop(double stop_timestamp) {
  if (!started_.exchange(false)) return;
  const std::uint64_t sequence = sequence_.fetch_add(1);
  if (!worker_in_this_process() || stop_sent_.exchange(true)) return;
  // Behind every cycle already queued, in the room kept for it. A gone worker
  // has nothing to stop.
  (void)sending_->sender.send_urgent(StopItem{sequence, stop_timestamp});
}

void Recorder::stop() { send_stop(std::numeric_limits<double>::infinity()); }

void Recorder::stop_at(double stop_timestamp) { send_stop(stop_timestamp); }

void Recorder::set_frame_source(std::shared_ptr<FrameSource> source) {
  // In a forked child the slot's mutex may have been held by the parent's worker.
  if (worker_in_this_process()) shared_->frames.set(std::move(source));
}

void Recorder::attach_image_hub(ImageHub hub, double /*window_sec*/,
                                bool /*capture_images_on_clamp*/, std::uint64_t cursor) {
  set_frame_source(std::make_shared<ImageHubFrames>(std::move(hub), cursor));
}

bool Recorder::stop_all_and_wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // A stop never waits, so a stalled worker cannot hold up the others' stops;
  // the wait below ends at the deadline whatever the workers do.
  for (Recorder* recorder : r.live) recorder->stop();
  return r.idle.wait_until(lock, deadline, [&] { return r.recording_workers == 0; });
}

}  // namespace kiv::recorder
