#include "kiv/watchdog/watchdog.h"

#include <pthread.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "kiv/common/fault.h"
#include "kiv/common/lifecycle.h"
#include "kiv/common/strings.h"

namespace kiv::watchdog {
namespace {

using namespace std::chrono_literals;

// The control word: three flags, the fork generation of the process whose
// thread watches (valid with kWatching), and the number of arms so far, which
// makes every arm a new word even where the flags do not change.
constexpr std::uint64_t kArmed = 1;
constexpr std::uint64_t kEmergency = 2;
constexpr std::uint64_t kWatching = 4;  // a watch thread runs in the process of the generation field
constexpr int kGenerationShift = 3;
constexpr std::uint64_t kGenerationMask = ((std::uint64_t{1} << 29) - 1) << kGenerationShift;
constexpr std::uint64_t kArmUnit = std::uint64_t{1} << 32;

// This process's fork generation, placed as in the control word.
std::uint64_t this_process() {
  return (std::uint64_t{lifecycle::fork_generation()} << kGenerationShift) & kGenerationMask;
}

bool watched_by(std::uint64_t control, std::uint64_t process) {
  return (control & kWatching) != 0 && (control & kGenerationMask) == process;
}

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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WatchdogTimer::Clock::now().time_since_epoch())
      .count();
}

Span elapsed_since_ping(const WatchdogTimer::Shared& shared) {
  const std::int64_t ns = now_ns() - shared.last_ping_ns.load(std::memory_order_acquire);
  if (ns <= 0) return {};  // an elapsed time never goes below zero
  const auto n = static_cast<std::uint64_t>(ns);
  return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

// The state after a missed deadline: the emergency raised, nothing armed or watching.
std::uint64_t tripped(std::uint64_t control) { return (control & ~(kArmed | kWatching)) | kEmergency; }

// What the one watch thread owns: its own copy of the deadline and a share of the state.
struct Watch {
  Span deadline;
  std::uint64_t process;  // this_process() where it runs
  std::shared_ptr<WatchdogTimer::Shared> shared;

  void run() const {
    auto& control = shared->control;
    for (;;) {
      std::this_thread::sleep_for(1ms);
      std::uint64_t c = control.load(std::memory_order_acquire);
      for (;;) {
        if (!watched_by(c, process)) return;
        // The deadline is tested before the armed flag, so a disarm that comes
        // after the deadline ran out still raises the emergency.
        std::uint64_t next;
        if (elapsed_since_ping(*shared) > deadline) {
          next = tripped(c);
        } else if ((c & kArmed) == 0) {
          next = c & ~kWatching;
        } else {
          break;  // armed and in time: sleep on
        }
        // Fails when an arm, disarm or clear came in between: judge the new state.
        if (control.compare_exchange_weak(c, next, std::memory_order_acq_rel, std::memory_order_acquire))
          return;
      }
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
  lifecycle::count_forks();
  ping();
}

WatchdogTimer::~WatchdogTimer() {
  // Nobody can ping or read the flags any more: let the watch thread go.
  disarm();
}

void WatchdogTimer::arm() {
  // The ping comes first: a watch thread that sees the new arm sees its ping too.
  ping();
  const std::uint64_t here = this_process();
  auto& control = shared_->control;
  std::uint64_t c = control.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  bool start = false;
  do {
    start = !watched_by(c, here);
    next = ((c & ~(kEmergency | kGenerationMask)) + kArmUnit) | kArmed | kWatching | here;
  } while (!control.compare_exchange_weak(c, next, std::memory_order_acq_rel, std::memory_order_acquire));
  if (!start) return;  // the running thread watches the renewed deadline

  auto watch = std::make_unique<Watch>(Watch{span_of_micros(deadline_micros(deadline_ms_)), here, shared_});
  pthread_t thread;
  if (const int error = pthread_create(&thread, nullptr, &watch_main, watch.get()); error != 0) {
    c = control.load(std::memory_order_acquire);
    while (watched_by(c, here) &&
           !control.compare_exchange_weak(c, c & ~kWatching, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    throw Fault(str_cat("failed to spawn watchdog thread: ", system_error_text(error)));
  }
  watch.release();  // owned by the thread from here on
  // Named by its creator, so that it carries its name before arm() returns (a
  // thread that has already ended is simply not found).
  pthread_setname_np(thread, "kiv-watchdog");
  pthread_detach(thread);
}

void WatchdogTimer::ping() { shared_->last_ping_ns.store(now_ns(), std::memory_order_release); }

void WatchdogTimer::disarm() { shared_->control.fetch_and(~kArmed, std::memory_order_acq_rel); }

bool WatchdogTimer::is_emergency() {
  auto& control = shared_->control;
  std::uint64_t c = control.load(std::memory_order_acquire);
  if ((c & kEmergency) != 0) return true;
  if ((c & kArmed) == 0) return false;
  const std::uint64_t here = this_process();
  if (watched_by(c, here)) return false;
  // Armed, but the watch thread is not in this process (a forked child, or a
  // thread that could not be started): test the deadline as it would.
  const Span deadline = span_of_micros(deadline_micros(deadline_ms_));
  while (elapsed_since_ping(*shared_) > deadline) {
    if (control.compare_exchange_weak(c, tripped(c), std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
    if ((c & kEmergency) != 0) return true;
    if ((c & kArmed) == 0 || watched_by(c, here)) return false;
  }
  return false;
}

void WatchdogTimer::clear_emergency() { shared_->control.fetch_and(~kEmergency, std::memory_order_acq_rel); }

double WatchdogTimer::elapsed_since_ping_ms() const {
  const Span elapsed = elapsed_since_ping(*shared_);
  return (static_cast<double>(elapsed.seconds) + static_cast<double>(elapsed.nanos) / 1e9) * 1000.0;
}

}  // namespace kiv::watchdog
