#include "kiv/common/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kiv::log {
namespace {

std::atomic<Level> g_max_level{Level::Off};
std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;  // guarded by g_sink_mutex

}  // namespace

void install(Sink sink, Level max_level) {
  auto shared = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(shared);
  g_max_level.store(max_level);
}

void reset() {
  std::lock_guard lock(g_sink_mutex);
  g_max_level.store(Level::Off);
  g_sink.reset();
}

bool enabled(Level level) noexcept {
  return level != Level::Off && level <= g_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  // The sink runs outside the mutex so that it may log or take its own locks.
  if (sink && *sink) (*sink)(Record{level, target, message});
}

}  // namespace kiv::log
