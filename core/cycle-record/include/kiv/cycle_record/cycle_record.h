#pragma once
// The typed cycle record: what the control loop hands to the recorder as JSON
// text or as a dict, read into native values and encoded as MessagePack
// (named form, fields in declared order), both on the caller's thread. The
// keys of the fields and whether a text may leave them out are in the
// record's schema (internal/kiv/cycle_record/schema.h).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/bytes.h"
#include "kiv/common/error.h"
#include "kiv/common/json.h"
#include "kiv/image_hub/image_data.h"

namespace kiv::cycle_record {

// The record's camera frames are the image hub's frame type.
using image_hub::ImageData;

// One guard's result in one cycle (13 fields, declared order).
struct GuardResultData {
  std::uint64_t cycle_id = 0;
  double timestamp = 0.0;
  std::string guard_name;
  std::optional<std::string> event_class;
  std::uint32_t layer = 0;
  std::uint32_t decision = 0;
  std::string decision_name;
  std::string reason;
  std::optional<double> latency_ms;
  bool is_violation = false;
  bool is_clamp = false;
  std::optional<std::string> fault_source;
  json::Value metadata;  // null when missing
};

std::string default_context_name();

// One control cycle (32 fields, declared order).
struct CycleRecordData {
  std::uint64_t cycle_id = 0;
  double obs_timestamp = 0.0;
  bool has_violation = false;
  bool has_clamp = false;
  std::uint32_t violated_layer_mask = 0;
  std::uint32_t clamped_layer_mask = 0;
  std::optional<std::string> active_task;
  std::vector<std::string> active_boundaries;
  std::vector<std::string> active_cameras;
  std::vector<double> obs_joint_positions;
  std::map<std::string, std::vector<double>> obs_channels;
  std::vector<double> action_positions;
  std::optional<std::vector<double>> action_velocities;
  std::optional<std::vector<double>> validated_positions;
  std::optional<std::vector<double>> validated_velocities;
  bool was_clamped = false;
  std::optional<std::string> fallback_triggered;
  std::string active_context = default_context_name();
  std::uint32_t context_severity = 0;
  std::optional<json::Value> context_event;
  std::vector<GuardResultData> guard_results;
  std::map<std::string, double> latency_stages;
  std::map<std::string, double> latency_layers;
  std::map<std::string, double> latency_guards;
  std::vector<ImageData> image_data;
  std::uint64_t config_version = 0;
  std::optional<std::string> failure_type;
  std::vector<std::string> failure_guard_names;
  std::vector<std::string> failure_layers;
  std::vector<std::string> failure_decisions;
  std::vector<std::string> failure_reasons;
  std::optional<json::Value> failure_tuple;
};

// The door into the cycle record: read a text to a record, encode a text,
// a record, or the text json.dumps made of a record dict; and the two
// encodings the recorder's worker adds to a cycle. The dict itself is
// walked by the binding layer through the record's internal templates
// (internal/kiv/cycle_record/record_walk.h), which every fast path shares.

// Reads UTF-8 JSON text into a record; the error is the reader's message,
// ending with the line and column where the problem was found.
Result<CycleRecordData> parse_cycle_record(std::string_view text);

// Where one of a record's own frames lies in its encoding, with what the
// recorder needs to put it on its camera's channel.
struct OwnFrame {
  std::size_t at = 0;    // offset of the frame's map in the message
  std::size_t size = 0;  // its size in bytes: the frame's own encoding
  std::string camera_name;
  double timestamp = 0.0;
};

// A record encoded on the caller's side, ready for the recorder's worker: the
// MessagePack of the whole record (named form, fields in declared order),
// with the place of its image list noted so that frames collected later can
// take the place of an empty list, and the places of its own frames.
struct EncodedCycle {
  std::uint64_t cycle_id = 0;
  double obs_timestamp = 0.0;
  Bytes message;
  std::size_t images_at = 0;    // offset of the image list in message
  std::size_t images_size = 0;  // its size in bytes
  std::vector<OwnFrame> frames;  // the record's own frames, in order
};

// Reads and encodes a record in one go: the same bytes as encoding what
// parse_cycle_record reads, and the same error for a text it refuses.
Result<EncodedCycle> encode_cycle_text(std::string_view text);
// The same for the text json.dumps made of a record dict (the road of the
// dicts that the direct walk declines): NaN and the infinities, which
// json.dumps writes as NaN, Infinity and -Infinity, are read as floats, and
// a refused record is named by path: "has_clamp: invalid type: string,
// expected a boolean", "guard_results[0].cycle_id: missing field".
Result<EncodedCycle> encode_dumped_record(std::string_view text);
// Encodes a typed record. Fails only where MessagePack cannot hold a value
// (over 2^32-1 bytes or items).
Result<EncodedCycle> encode_cycle(const CycleRecordData& record);

// The message with `frames` as its image list; the same bytes as encoding
// the record with those frames.
Result<Bytes> with_images(const EncodedCycle& cycle, const std::vector<ImageData>& frames);
// One frame's MessagePack (named form), as it stands on its camera's channel.
Result<Bytes> encode_image(const ImageData& image);

}  // namespace kiv::cycle_record
