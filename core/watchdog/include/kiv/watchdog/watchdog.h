#pragma once
// WatchdogTimer: a deadline watchdog on its own OS thread. Once armed it expects
// ping() at least once per deadline; a detached thread named "kiv-watchdog" checks
// the time since the last ping every millisecond and, when the deadline is
// exceeded, raises the emergency flag and stops watching. The thread never waits
// on its owner, so it keeps working while the caller is blocked.
//
// The flags and the last-ping cell are shared with every watch thread, so a thread
// may outlive the watchdog; destroying the watchdog disarms it, and its threads
// end at their next check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kiv {

class WatchdogTimer {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

  // Any value is stored, zero, negative, NaN and infinite included.
  explicit WatchdogTimer(double deadline_ms);
  ~WatchdogTimer();
  WatchdogTimer(const WatchdogTimer&) = delete;
  WatchdogTimer& operator=(const WatchdogTimer&) = delete;

  // Clears the emergency flag, restarts the deadline and starts one more watch
  // thread (earlier threads are neither stopped nor waited for). A thread that
  // cannot be started throws kiv::Fault; the watchdog is then left armed with
  // nothing watching.
  void arm();
  void ping();
  // Returns at once; a running thread makes one last deadline test and ends.
  void disarm();
  bool is_emergency() const;
  void clear_emergency();
  double elapsed_since_ping_ms() const;
  double deadline_ms() const noexcept { return deadline_ms_; }

  // deadline_ms as whole microseconds: truncated toward zero, negative and NaN
  // give 0, values beyond the 64-bit range give its maximum.
  static std::uint64_t deadline_micros(double deadline_ms);

  struct Shared {
    mutable std::mutex ping_mutex;
    Clock::time_point last_ping;  // guarded by ping_mutex
    std::atomic<bool> emergency{false};
    std::atomic<bool> armed{false};
  };

 private:
  const double deadline_ms_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv
