#include "interpreter_lock.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include "at_exit.h"
#include "errors.h"
#include "ref.h"

namespace kiv::py {
namespace {

// Threads now inside a call without the lock. Changed with the lock held; read
// without it by the exit hook while it waits.
std::atomic<std::size_t> g_released{0};
// Set with the lock held: by the hook's registration, and when the exit begins.
bool g_hook_registered = false;
bool g_exiting = false;

// The threads counted in the parent do not exist in a forked child.
void on_fork_child() { g_released.store(0, std::memory_order_relaxed); }

PyObject* wait_for_released_calls_at_exit(PyObject*, PyObject*) {
  g_exiting = true;
  if (g_released.load() == 0) return none();
  PyThreadState* state = PyEval_SaveThread();  // so that they can take it back
  while (g_released.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);
  return none();
}

PyMethodDef kExitHook = {"_wait_for_released_calls_at_exit", &wait_for_released_calls_at_exit,
                         METH_NOARGS, "Keep the interpreter lock in native calls from now on, and "
                                      "wait until the calls without it have taken it back."};

}  // namespace

bool register_lock_release_exit_hook() {
  if (g_hook_registered) return true;
  if (!register_at_exit(kExitHook)) return false;
  if (const int error = pthread_atfork(nullptr, nullptr, &on_fork_child); error != 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  g_hook_registered = true;
  return true;
}

InterpreterLockReleased::InterpreterLockReleased() {
  if (!g_hook_registered || g_exiting) return;
  g_released.fetch_add(1);
  state_ = PyEval_SaveThread();
}

InterpreterLockReleased::~InterpreterLockReleased() {
  if (state_ == nullptr) return;
  PyEval_RestoreThread(state_);
  g_released.fetch_sub(1);
}

}  // namespace kiv::py
