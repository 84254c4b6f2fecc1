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

// Room for the encoding of a frame, or of frames, their keys and headers
// included.
std::size_t frame_room(const ImageData& frame) { return frame.data.size() + 96; }
std::size_t frames_room(const std::vector<ImageData>& frames) {
  std::size_t room = 0;
  for (const ImageData& frame : frames) room += frame_room(frame);
  return room;
}

}  // namespace

Result<Bytes> encode_image(const ImageData& image) {
  return encode([&](Encoder& e) { e.value(image); }, frame_room(image));
}

Result<EncodedCycle> encode_cycle(const CycleRecordData& record) {
  EncodedCycle cycle;
  auto message = encode(
      [&](Encoder& e) {
        e.value(record);
        e.note_places(cycle);
      },
      4096 + frames_room(record.image_data));
  if (!message) return std::unexpected(std::move(message.error()));
  cycle.cycle_id = record.cycle_id;
  cycle.obs_timestamp = record.obs_timestamp;
  cycle.message = std::move(*message);
  return cycle;
}

Result<Bytes> with_images(const EncodedCycle& cycle, const std::vector<ImageData>& frames) {
  const ByteView message(cycle.message);
  return encode(
      [&](Encoder& e) {
        e.raw(message.first(cycle.images_at));
        e.value(frames);
        e.raw(message.subspan(cycle.images_at + cycle.images_size));
      },
      message.size() + frames_room(frames));
}

}  // namespace kiv::cycle_record
