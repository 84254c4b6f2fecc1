// Any input to parse_cycle_record gives a record or an error that says where.
// Whatever the fast reader accepts, the exact reader accepts with the same
// record; whatever the transcoder or the fast encoding path takes, it
// encodes as that record. An
// accepted text is also valid JSON to json::parse (same syntax and nesting
// limit), and its record always encodes to one well-formed MessagePack map.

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
  // The transcoder and the fast path of encode_cycle_text only take what
  // the exact reader accepts, and write the bytes of that record; the fast
  // path takes what the fast reader takes.
  auto direct = cr::transcode(text);
  auto fast_encoded = cr::encode_fast(text);
  if (fast_encoded.has_value() != fast.has_value()) std::abort();
  for (const auto* encoded : {&direct, &fast_encoded}) {
    if (!*encoded) continue;
    if (!exact) std::abort();
    auto typed = cr::encode_cycle(*exact);
    if (!typed || typed->message != (*encoded)->message || typed->images_at != (*encoded)->images_at ||
        typed->images_size != (*encoded)->images_size || typed->cycle_id != (*encoded)->cycle_id ||
        typed->images.size() != (*encoded)->images.size()) {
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
