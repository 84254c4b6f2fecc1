#include "interpreter_lock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "kiv/common/lifecycle.h"

namespace kiv::py {
namespace {

// Threads now inside a call without the lock. Changed with the lock held; read
// without it by the exit hook while it waits.
std::atomic<std::size_t> g_released{0};
// Set with the lock held: by the steps' registration, and when the exit begins.
bool g_steps_registered = false;
bool g_exiting = false;

// The exit step, with the lock held: calls keep the lock from now on, and
// those without it take it back before the exit goes on.
void wait_for_released_calls() {
  g_exiting = true;
  if (g_released.load() == 0) return;
  PyThreadState* state = PyEval_SaveThread();  // so that they can take it back
  while (g_released.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);
}

}  // namespace

void handle_released_calls_at_fork_and_exit() {
  if (g_steps_registered) return;
  // The threads counted in the parent do not exist in a forked child.
  lifecycle::on_fork(lifecycle::ForkStep::ReleasedCalls,
                     {.child = [] { g_released.store(0, std::memory_order_relaxed); }});
  lifecycle::at_exit(lifecycle::ExitStep::ReleasedCalls, &wait_for_released_calls);
  g_steps_registered = true;
}

InterpreterLockReleased::InterpreterLockReleased() {
  if (!g_steps_registered || g_exiting) return;
  g_released.fetch_add(1);
  state_ = PyEval_SaveThread();
}

InterpreterLockReleased::~InterpreterLockReleased() {
  if (state_ == nullptr) return;
  PyEval_RestoreThread(state_);
  g_released.fetch_sub(1);
}

}  // namespace kiv::py
