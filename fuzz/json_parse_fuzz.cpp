// Any input to json::parse gives a value or an error that says where; never a
// crash, a sanitizer report or a leak. Whatever the fast reader accepts, the
// exact reader accepts with the same value, under the usual nesting limit and
// under a tight one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "../core/common/src/json_readers.h"
#include "kiv/common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (unsigned max_depth : {127u, 3u}) {
    std::optional<kiv::json::Value> fast = kiv::json::parse_fast(text, max_depth);
    if (!fast) continue;
    auto exact = kiv::json::parse_exact(text, max_depth);
    if (!exact || !kiv::json::same_value(*fast, *exact)) std::abort();
  }
  auto value = kiv::json::parse(text);
  if (!value && value.error().message.find(" at line ") == std::string_view::npos) std::abort();
  return 0;
}
