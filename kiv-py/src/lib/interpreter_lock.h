#pragma once
// Native work without the interpreter lock, so that other Python threads (the
// control loop) run while it lasts. Between release and return the work may
// touch native values only: no Python object and no Python API call. Whatever
// it reads must stay put without the lock: an immutable object or an exported
// buffer that the caller holds for the call.
//
// Interpreter exit: CPython 3.11 to 3.13 end a thread that takes the lock back
// during finalisation with pthread_exit (thread_end.h), whose unwinding cannot
// leave the destructor that takes the lock back, and the process would abort.
// So at exit (kiv/common/lifecycle.h), later calls keep the lock and the exit
// waits until every call in progress has taken the lock back.

#include <utility>

#include "limited_api.h"

namespace kiv::py {

// Registers the fork and exit steps above (kiv/common/lifecycle.h), once per
// process. A class that releases the lock calls it when its type is created.
void handle_released_calls_at_fork_and_exit();

// Releases the interpreter lock for its life and takes it back when it ends,
// also when the scope is left by an exception. It keeps the lock instead when
// the steps are not registered or the interpreter has begun to exit.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased();
  ~InterpreterLockReleased();
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* state_ = nullptr;  // null when the lock was kept
};

// Runs `work()` without the interpreter lock and returns its result.
template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  InterpreterLockReleased released;
  return std::forward<Work>(work)();
}

}  // namespace kiv::py
