// Any input to parse_cycle_record gives a record or an error that says where.
// Whatever the fast reader accepts, the exact reader accepts with the same
// record; whatever the fast encoding path takes, it encodes as that record,
// its own frames where it notes them. An accepted text is also valid JSON to
// json::parse (same syntax and nesting limit), and its record always encodes
// to one well-formed MessagePack map.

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
    auto a = cr::encode_cycle(*fast);
    auto b = cr::encode_cycle(*exact);
    if (!a || !b || a->message != b->message) std::abort();
  }
  // The fast path of encode_cycle_text takes what the fast reader takes, and
  // writes the bytes of that record.
  auto fast_encoded = cr::encode_fast(text);
  if (fast_encoded.has_value() != fast.has_value()) std::abort();
  if (fast_encoded) {
    auto typed = cr::encode_cycle(*exact);
    if (!typed || typed->message != fast_encoded->message || typed->images_at != fast_encoded->images_at ||
        typed->images_size != fast_encoded->images_size || typed->cycle_id != fast_encoded->cycle_id ||
        typed->frames.size() != fast_encoded->frames.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < typed->frames.size(); ++i) {
      const auto& a = typed->frames[i];
      const auto& b = fast_encoded->frames[i];
      if (a.at != b.at || a.size != b.size || a.camera_name != b.camera_name) std::abort();
    }
  }
  auto record = cr::parse_cycle_record(text);
  if (!record) {
    if (record.error().message.find(" at line ") == std::string_view::npos) std::abort();
    return 0;
  }
  if (!kiv::json::parse(text)) std::abort();
  auto cycle = cr::encode_cycle(*record);
  if (!cycle) std::abort();
  const auto* bytes = &cycle->message;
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
