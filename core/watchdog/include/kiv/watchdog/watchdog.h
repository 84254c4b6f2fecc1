#pragma once
// WatchdogTimer: a deadline watchdog on its own OS thread. Once armed it expects
// ping() at least once per deadline; a detached thread named "kiv-watchdog" checks
// the time since the last ping every millisecond and, when the deadline is
// exceeded, raises the emergency flag and stops watching. The thread never waits
// on its owner, so it keeps working while the caller is blocked.
//
// At most one watch thread per watchdog runs at a time: a re-arm while one runs
// keeps it watching the renewed deadline. The flags and the last ping are shared
// with that thread, so it may outlive the watchdog; destroying the watchdog
// disarms it, and the thread ends at its next check.
//
// Fork: a child process inherits the state but not the thread. Where no watch
// thread of this process runs, is_emergency() tests the deadline itself, and
// arm() starts a thread in this process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kiv::watchdog {

class WatchdogTimer {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

  // Any value is stored, zero, negative, NaN and infinite included.
  explicit WatchdogTimer(double deadline_ms);
  ~WatchdogTimer();
  WatchdogTimer(const WatchdogTimer&) = delete;
  WatchdogTimer& operator=(const WatchdogTimer&) = delete;

  // Clears the emergency flag, restarts the deadline and makes sure one watch
  // thread of this process watches it. A thread that cannot be started throws
  // kiv::Fault; the watchdog is then left armed with no thread, and
  // is_emergency() tests the deadline itself.
  void arm();
  void ping();
  // Returns at once; a running thread makes one last deadline test and ends.
  void disarm();
  // Reads the flag; when armed with no watch thread in this process (a forked
  // child), tests the deadline and raises the flag itself.
  bool is_emergency();
  void clear_emergency();
  double elapsed_since_ping_ms() const;
  double deadline_ms() const noexcept { return deadline_ms_; }

  // deadline_ms as whole microseconds: truncated toward zero, negative and NaN
  // give 0, values beyond the 64-bit range give its maximum.
  static std::uint64_t deadline_micros(double deadline_ms);

  // What the watchdog shares with its watch thread. `control` holds the flags, the
  // watch thread's presence and an arm count in one word, so that every change of
  // state is one atomic step: no lock that a fork could leave held, and no
  // thread can end or trip on a state that a re-arm has just replaced.
  struct Shared {
    std::atomic<std::int64_t> last_ping_ns;  // Clock time since its epoch
    std::atomic<std::uint64_t> control{0};
  };

 private:
  const double deadline_ms_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::watchdog
