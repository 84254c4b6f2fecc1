#pragma once
// Logging facade of the core libraries. Records carry a level and a target
// ("mcap_writer", "kiv_native"). Until a host (the Python module, a C++ test,
// an embedding program) installs a sink, the maximum level is Off and records
// are dropped; the message text is built only when its level is admitted.
// The facade's lock is held across fork(), so a child process can log.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/common/strings.h"

namespace kiv::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs a sink that receives every record up to max_level. Thread-safe.
void install(Sink sink, Level max_level);
// Back to the initial state: no sink, maximum level Off.
void reset();
// True when records of this level reach the sink.
bool enabled(Level level) noexcept;
// Hands one record to the sink, if its level is admitted.
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace kiv::log

// KIV_LOG(level, target, parts...): the parts are joined with str_cat only when
// the level is admitted.
#define KIV_LOG(level, target, ...)                                              \
  do {                                                                           \
    if (::kiv::log::enabled(level))                                              \
      ::kiv::log::emit(level, target, ::kiv::str_cat(__VA_ARGS__));             \
  } while (false)
