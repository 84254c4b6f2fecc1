// Any input to json::parse gives a value or an error that says where; never a
// crash, a sanitizer report or a leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kiv::json::parse(text);
  if (!value && value.error().message.find(" at line ") == std::string_view::npos) std::abort();
  return 0;
}
