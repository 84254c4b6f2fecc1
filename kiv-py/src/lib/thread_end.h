#pragma once
// Threads that the interpreter ends at its exit. CPython 3.11 to 3.13 end a
// daemon thread that tries to take the interpreter lock back during
// finalisation with pthread_exit, which unwinds the thread's stack like an
// exception (abi::__forced_unwind) through whatever native frames it is in:
// a daemon thread inside json.dumps, pickle or a logging handler called from
// our code. Our frames let it pass (catching it would abort the process), and
// as such a thread no longer holds the interpreter lock, the references its
// frames give up on the way are left alone: the process is ending.

#include <cxxabi.h>

#include <atomic>
#include <utility>

namespace kiv::py {

namespace detail {
extern std::atomic<bool> g_a_thread_was_ended;  // set once any thread was ended
bool this_thread_was_ended() noexcept;
void note_this_thread_ended() noexcept;
}  // namespace detail

// False in a thread that the interpreter is ending.
inline bool may_release_references() noexcept {
  return !detail::g_a_thread_was_ended.load(std::memory_order_relaxed) || !detail::this_thread_was_ended();
}

// Runs `call`, which runs Python code that may let other threads run. Where
// the interpreter ends this thread inside it, the thread is marked before
// our frames unwind.
template <class Call>
decltype(auto) calling_python(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    detail::note_this_thread_ended();
    throw;
  }
}

}  // namespace kiv::py
