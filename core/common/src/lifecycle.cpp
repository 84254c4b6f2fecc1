#include "kiv/common/lifecycle.h"

#include <pthread.h>

#include <array>
#include <cstddef>
#include <mutex>

#include "kiv/common/fault.h"
#include "kiv/common/immortal.h"
#include "kiv/common/strings.h"

namespace kiv::lifecycle {

namespace detail {
std::atomic<std::uint32_t> g_fork_generation{0};
}  // namespace detail

namespace {

constexpr std::size_t kForkSteps = static_cast<std::size_t>(ForkStep::Count);
constexpr std::size_t kExitSteps = static_cast<std::size_t>(ExitStep::Count);

// Written once per step under `registration`, then published by the step's
// flag; the exit sequence reads them without the lock.
struct Steps {
  std::mutex registration;
  std::array<ForkHandlers, kForkSteps> fork{};
  std::array<std::atomic<bool>, kForkSteps> fork_registered{};
  std::array<void (*)(), kExitSteps> exit{};
  std::array<std::atomic<bool>, kExitSteps> exit_registered{};
  std::atomic<bool> exited{false};
};

Steps& steps() {
  // Never destroyed: detached threads may fork or register while static
  // objects are destroyed at exit.
  static Immortal<Steps> instance;
  return instance.value;
}

bool registered(const Steps& s, std::size_t i) { return s.fork_registered[i].load(std::memory_order_acquire); }

// The registration lock is taken first and let go of last: a registration
// that another thread was making at the fork must not leave it held in the
// child, and no step is registered between the prepare and the after-steps.
void before_fork() {
  Steps& s = steps();
  s.registration.lock();
  for (std::size_t i = 0; i < kForkSteps; ++i) {
    if (registered(s, i) && s.fork[i].prepare != nullptr) s.fork[i].prepare();
  }
}

void after_fork_in_parent() {
  Steps& s = steps();
  for (std::size_t i = kForkSteps; i-- > 0;) {
    if (registered(s, i) && s.fork[i].parent != nullptr) s.fork[i].parent();
  }
  s.registration.unlock();
}

void after_fork_in_child() {
  detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  Steps& s = steps();
  s.exited.store(false);  // the child's recordings are its own to complete
  for (std::size_t i = kForkSteps; i-- > 0;) {
    if (registered(s, i) && s.fork[i].child != nullptr) s.fork[i].child();
  }
  s.registration.unlock();
}

void register_once() {
  static const bool registered = [] {
    steps();
    if (const int error = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); error != 0)
      throw Fault(str_cat("failed to register the fork handlers: ", system_error_text(error)));
    return true;
  }();
  (void)registered;
}

}  // namespace

void count_forks() { register_once(); }

void on_fork(ForkStep step, ForkHandlers handlers) {
  const auto i = static_cast<std::size_t>(step);
  Steps& s = steps();
  if (s.fork_registered[i].load(std::memory_order_acquire)) return;
  register_once();
  std::lock_guard lock(s.registration);
  if (s.fork_registered[i].load(std::memory_order_relaxed)) return;
  s.fork[i] = handlers;
  s.fork_registered[i].store(true, std::memory_order_release);
}

void at_exit(ExitStep step, void (*run)()) {
  const auto i = static_cast<std::size_t>(step);
  Steps& s = steps();
  if (s.exit_registered[i].load(std::memory_order_acquire)) return;
  register_once();  // a forked child runs its own exit sequence
  std::lock_guard lock(s.registration);
  if (s.exit_registered[i].load(std::memory_order_relaxed)) return;
  s.exit[i] = run;
  s.exit_registered[i].store(true, std::memory_order_release);
}

void run_exit_sequence() {
  Steps& s = steps();
  if (s.exited.exchange(true)) return;
  for (std::size_t i = 0; i < kExitSteps; ++i) {
    if (s.exit_registered[i].load(std::memory_order_acquire) && s.exit[i] != nullptr) s.exit[i]();
  }
}

}  // namespace kiv::lifecycle
