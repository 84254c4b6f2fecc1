#pragma once
// What the process does around fork() and at its exit, each written once, in
// order, whatever order the objects of the module were made in.
//
// Fork. One pthread_atfork registration runs the steps of the table below.
// Before the fork the forking thread takes every lock of the module that
// another thread may hold at that moment, outermost first, so that the
// child's copies are in a known state; after it the parent and the child let
// go of them innermost first. The child, whose only thread is the forking
// one, then forgets the threads that stayed behind (the count of forks comes
// first, so that every child step sees the child's generation). A library
// registers the step of its rank before it first takes that lock.
//
//   step              before the fork             in the child afterwards
//   RecorderRegistry  the recorders' registry     forgets the parent's recorders and workers
//   ImageHubs         the hubs' registry, then    unlocks them
//                     every hub's mutex
//   LockedFiles       the locked files' list      closes the copies of the recording files
//   LogFacade         the log sink's mutex        unlocks it
//   LogBuffer         the log records' buffer     empties it: the parent delivers its
//                                                 records (the child's next object that
//                                                 logs starts a delivery of its own)
//   ReleasedCalls     -                           forgets the parent's calls without the
//                                                 interpreter lock
//
// No thread takes two of these locks nested, except in the order of the table
// (a recorder's worker takes its frame source's lock, which is no step, then
// a hub's). A step that is not registered yet has no lock in use.
//
// Exit. run_exit_sequence() runs the exit steps in the order of ExitStep:
//   StopRecordings    every recording is stopped and completed (a bounded wait)
//   ReleasedCalls     calls running without the interpreter lock take it back
//   DeliverLogs       the log records still buffered reach logging; later
//                     records are dropped
// The Python module's exit hook calls it; a process without one may call it
// itself.

#include <atomic>
#include <cstdint>

namespace kiv::lifecycle {

enum class ForkStep : std::uint8_t {
  RecorderRegistry,
  ImageHubs,
  LockedFiles,
  LogFacade,
  LogBuffer,
  ReleasedCalls,
  Count
};

struct ForkHandlers {
  void (*prepare)() = nullptr;  // in the parent, before the fork
  void (*parent)() = nullptr;   // in the parent, after it
  void (*child)() = nullptr;    // in the child
};

// Registers the handlers of `step`; the first registration of a step holds,
// later ones change nothing. The one pthread_atfork registration is made by
// the first call; a system that refuses it is a Fault.
void on_fork(ForkStep step, ForkHandlers handlers);

namespace detail {
extern std::atomic<std::uint32_t> g_fork_generation;
}  // namespace detail

// Makes forks count from now on (as any on_fork does); call before noting a
// generation. A system that refuses the registration is a Fault.
void count_forks();

// The number of forks between the first process and this one. State that
// notes the generation it was made under can tell, after a fork, that a
// thread it refers to lives in another process.
inline std::uint32_t fork_generation() noexcept {
  return detail::g_fork_generation.load(std::memory_order_relaxed);
}

enum class ExitStep : std::uint8_t { StopRecordings, ReleasedCalls, DeliverLogs, Count };

// Registers the function of `step`; the first registration holds. Like
// on_fork, makes the fork registration, so that a forked child runs its own
// exit sequence.
void at_exit(ExitStep step, void (*run)());

// Runs the registered exit steps in order, once per process (a forked child
// runs its own); later calls return at once.
void run_exit_sequence();

}  // namespace kiv::lifecycle
