#include "kiv/watchdog/watchdog.h"

#include <pthread.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "kiv/common/fault.h"
#include "kiv/common/strings.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A duration as whole seconds and nanoseconds, so that deadlines up to the
// 64-bit microsecond limit compare without overflow.
struct Span {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Span&, const Span&) = default;
};

Span span_of_micros(std::uint64_t micros) {
  return {micros / 1'000'000, static_cast<std::uint32_t>(micros % 1'000'000 * 1000)};
}

Span span_of(WatchdogTimer::Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return {};  // an elapsed time never goes below zero
  const auto n = static_cast<std::uint64_t>(ns);
  return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

Span elapsed_since_ping(const WatchdogTimer::Shared& shared) {
  std::lock_guard lock(shared.ping_mutex);
  return span_of(WatchdogTimer::Clock::now() - shared.last_ping);
}

// What one watch thread owns: its own copy of the deadline and a share of the state.
struct Watch {
  Span deadline;
  std::shared_ptr<WatchdogTimer::Shared> shared;

  void run() const {
    if (!shared->armed.load(std::memory_order_relaxed)) return;
    for (;;) {
      std::this_thread::sleep_for(1ms);
      // The deadline is tested before the armed flag, so a disarm that comes
      // after the deadline ran out still raises the emergency.
      if (elapsed_since_ping(*shared) > deadline) {
        shared->emergency.store(true);
        shared->armed.store(false);
        return;
      }
      if (!shared->armed.load(std::memory_order_relaxed)) return;
    }
  }
};

void* watch_main(void* arg) {
  std::unique_ptr<Watch> watch(static_cast<Watch*>(arg));
  watch->run();
  return nullptr;
}

}  // namespace

std::uint64_t WatchdogTimer::deadline_micros(double deadline_ms) {
  const double micros = deadline_ms * 1000.0;
  if (!(micros > 0.0)) return 0;  // negative, zero and NaN
  // 2^64 is the first double past the 64-bit range.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

WatchdogTimer::WatchdogTimer(double deadline_ms)
    : deadline_ms_(deadline_ms), shared_(std::make_shared<Shared>()) {
  shared_->last_ping = Clock::now();
}

WatchdogTimer::~WatchdogTimer() {
  // Nobody can ping or read the flags any more: let the watch threads go.
  shared_->armed.store(false);
}

void WatchdogTimer::arm() {
  shared_->armed.store(false);
  shared_->emergency.store(false);
  shared_->armed.store(true);
  ping();

  auto watch = std::make_unique<Watch>(Watch{span_of_micros(deadline_micros(deadline_ms_)), shared_});
  pthread_t thread;
  if (const int error = pthread_create(&thread, nullptr, &watch_main, watch.get()); error != 0)
    throw Fault(str_cat("failed to spawn watchdog thread: ", system_error_text(error)));
  watch.release();  // owned by the thread from here on
  // Named by its creator, so that it carries its name before arm() returns (a
  // thread that has already ended is simply not found).
  pthread_setname_np(thread, "kiv-watchdog");
  pthread_detach(thread);
}

void WatchdogTimer::ping() {
  std::lock_guard lock(shared_->ping_mutex);
  shared_->last_ping = Clock::now();
}

void WatchdogTimer::disarm() { shared_->armed.store(false); }

bool WatchdogTimer::is_emergency() const { return shared_->emergency.load(); }

void WatchdogTimer::clear_emergency() { shared_->emergency.store(false); }

double WatchdogTimer::elapsed_since_ping_ms() const {
  const Span elapsed = elapsed_since_ping(*shared_);
  return (static_cast<double>(elapsed.seconds) + static_cast<double>(elapsed.nanos) / 1e9) * 1000.0;
}

}  // namespace kiv
