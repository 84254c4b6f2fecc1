// Any input to parse_cycle_record gives a record or an error that says where.
// Whatever the fast reader accepts, the exact reader accepts with the same
// record; whatever the transcoder takes, it encodes as that record. An
// accepted text is also valid JSON to json::parse (same syntax and nesting
// limit), and its record always encodes to one well-formed MessagePack map.

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../core/cycle-record/src/readers.h"
#include "kiv/common/json.h"
#include "kiv/cycle_record/cycle_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cr = kiv::cycle_record;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = cr::read_fast(text);
  auto exact = cr::read_exact(text);
  if (fast) {
    if (!exact) std::abort();
    auto a = cr::encode_cycle_record(*fast);
    auto b = cr::encode_cycle_record(*exact);
    if (!a || !b || *a != *b) std::abort();
  }
  // The transcoder only takes what the exact reader accepts, and writes the
  // bytes of that record.
  if (auto direct = cr::transcode(text)) {
    if (!exact) std::abort();
    auto typed = cr::encode_cycle(*exact);
    if (!typed || typed->message != direct->message || typed->images_at != direct->images_at ||
        typed->images_size != direct->images_size) {
      std::abort();
    }
  }
  auto record = cr::parse_cycle_record(text);
  if (!record) {
    if (record.error().message.find(" at line ") == std::string_view::npos) std::abort();
    return 0;
  }
  if (!kiv::json::parse(text)) std::abort();
  auto bytes = cr::encode_cycle_record(*record);
  if (!bytes) std::abort();
  std::size_t offset = 0;
  msgpack::object_handle oh =
      msgpack::unpack(reinterpret_cast<const char*>(bytes->data()), bytes->size(), offset);
  if (offset != bytes->size() || oh.get().type != msgpack::type::MAP || oh.get().via.map.size != 32) {
    std::abort();
  }
  for (const auto& image : record->image_data) {
    auto encoded = cr::encode_image(image);
    if (!encoded || encoded->empty() || (*encoded)[0] != 0x85) std::abort();
  }
  return 0;
}
