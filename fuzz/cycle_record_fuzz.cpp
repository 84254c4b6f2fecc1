// Any input to parse_cycle_record gives a record or an error that says where.
// Whatever the fast reader accepts, the event reader accepts with the same
// record; whatever the encoding reader takes, it encodes as that record. An
// accepted text is also valid JSON to json::parse (same syntax and nesting
// limit), and its record always encodes to one well-formed MessagePack map.

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../core/cycle-record/src/schema.h"
#include "kiv/common/json.h"
#include "kiv/cycle_record/cycle_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fields = kiv::cycle_record::record_fields;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = fields::read_fast(text);
  auto strict = fields::read_strict(text);
  if (fast) {
    if (!strict) std::abort();
    auto a = kiv::cycle_record::encode_cycle_record(*fast);
    auto b = kiv::cycle_record::encode_cycle_record(*strict);
    if (!a || !b || *a != *b) std::abort();
  }
  // The reader that encodes as it reads only takes what the event reader
  // accepts, and writes the bytes of that record.
  if (auto direct = fields::encode_fast(text)) {
    if (!strict) std::abort();
    auto typed = kiv::cycle_record::encode_cycle(*strict);
    if (!typed || typed->message != direct->message || typed->images_at != direct->images_at ||
        typed->images_size != direct->images_size) {
      std::abort();
    }
  }
  auto record = kiv::cycle_record::parse_cycle_record(text);
  if (!record) {
    if (record.error().message.find(" at line ") == std::string_view::npos) std::abort();
    return 0;
  }
  if (!kiv::json::parse(text)) std::abort();
  auto bytes = kiv::cycle_record::encode_cycle_record(*record);
  if (!bytes) std::abort();
  std::size_t offset = 0;
  msgpack::object_handle oh =
      msgpack::unpack(reinterpret_cast<const char*>(bytes->data()), bytes->size(), offset);
  if (offset != bytes->size() || oh.get().type != msgpack::type::MAP || oh.get().via.map.size != 32) {
    std::abort();
  }
  for (const auto& image : record->image_data) {
    auto encoded = kiv::cycle_record::encode_image(image);
    if (!encoded || encoded->empty() || (*encoded)[0] != 0x85) std::abort();
  }
  return 0;
}
