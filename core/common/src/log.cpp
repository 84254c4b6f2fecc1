#include "kiv/common/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "kiv/common/immortal.h"
#include "kiv/common/lifecycle.h"

namespace kiv::log {
namespace {

std::atomic<Level> g_max_level{Level::Off};

// Never destroyed: detached threads may log while the process exits.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;  // guarded by mutex
};

Installed& installed() {
  static Immortal<Installed> state;
  return state.value;
}

// A thread of the parent may hold the mutex at the fork; the forking thread
// takes it first, so the child's copy is unlocked by the one thread it has.
// Registered before the mutex is first taken: no record is admitted before
// a sink is installed.
void handle_forks() {
  lifecycle::on_fork(lifecycle::ForkStep::LogFacade, {.prepare = [] { installed().mutex.lock(); },
                                                      .parent = [] { installed().mutex.unlock(); },
                                                      .child = [] { installed().mutex.unlock(); }});
}

}  // namespace

void install(Sink sink, Level max_level) {
  handle_forks();
  auto shared = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(installed().mutex);
  installed().sink.swap(shared);  // the previous sink is released after the unlock
  g_max_level.store(max_level);
}

void reset() {
  handle_forks();
  std::shared_ptr<const Sink> previous;  // released after the unlock
  std::lock_guard lock(installed().mutex);
  g_max_level.store(Level::Off);
  previous = std::exchange(installed().sink, nullptr);
}

bool enabled(Level level) noexcept {
  return level != Level::Off && level <= g_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(installed().mutex);
    sink = installed().sink;
  }
  // The sink runs outside the mutex so that it may log or take its own locks.
  if (sink && *sink) (*sink)(Record{level, target, message});
}

}  // namespace kiv::log
