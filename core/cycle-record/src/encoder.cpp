// MessagePack of the cycle record and of camera frames, and the encoded
// record that the recorder's worker completes with the frames due.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/cycle_record/cycle_record.h"
#include "kiv/cycle_record/msgpack_encoder.h"

namespace kiv::cycle_record {
namespace {

template <class Encode>
Result<Bytes> encode(Encode&& encode_into, std::size_t reserve) {
  Bytes out;
  out.reserve(reserve);
  try {
    Encoder encoder(out);
    encode_into(encoder);
  } catch (const TooLarge&) {
    return fail(std::string(kTooLarge));
  }
  return out;
}

}  // namespace

Result<Bytes> encode_image(const ImageData& image) {
  return encode([&](Encoder& e) { e.value(image); }, image.data.size() + 96);
}

Result<EncodedCycle> encode_cycle(const CycleRecordData& record) {
  EncodedCycle cycle;
  std::size_t frame_bytes = 0;
  for (const ImageData& frame : record.image_data) frame_bytes += frame.data.size() + 96;
  auto message = encode(
      [&](Encoder& e) {
        e.value(record);
        cycle.images_at = e.image_list().at;
        cycle.images_size = e.image_list().size;
        cycle.frames = std::move(e.frames());
      },
      4096 + frame_bytes);
  if (!message) return std::unexpected(std::move(message.error()));
  cycle.cycle_id = record.cycle_id;
  cycle.obs_timestamp = record.obs_timestamp;
  cycle.message = std::move(*message);
  return cycle;
}

Result<Bytes> with_images(const EncodedCycle& cycle, const std::vector<ImageData>& frames) {
  const ByteView message(cycle.message);
  std::size_t frame_bytes = 0;
  for (const ImageData& frame : frames) frame_bytes += frame.data.size() + 96;
  return encode(
      [&](Encoder& e) {
        e.raw(message.first(cycle.images_at));
        e.value(frames);
        e.raw(message.subspan(cycle.images_at + cycle.images_size));
      },
      message.size() + frame_bytes);
}

}  // namespace kiv::cycle_record
