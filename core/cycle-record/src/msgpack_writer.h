#pragma once
// The MessagePack writer of cycle records, named form: every record is a map
// from field name to value, entries in declared order. Shared by the encoder
// of typed records and the reader that encodes JSON text directly, so both
// write the same bytes for the same record.

#include <msgpack/pack.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/cycle_record/cycle_record.h"

namespace kiv::cycle_record::record_msgpack {

// The packer's output stream, appending to our byte string. The packer
// writes a few bytes at a time, so the string is grown ahead in large steps
// and cut to what was written when the sink goes.
class Sink {
 public:
  explicit Sink(Bytes& out) : out_(out), used_(out.size()) {}
  ~Sink() { out_.resize(used_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void write(const char* data, std::size_t size) {
    if (size == 0) return;
    if (out_.size() - used_ < size) out_.resize(std::max({out_.capacity(), 2 * out_.size(), used_ + size}));
    std::memcpy(out_.data() + used_, data, size);
    used_ += size;
  }
  std::size_t size() const { return used_; }

 private:
  Bytes& out_;
  std::size_t used_;
};

// MessagePack lengths are 32-bit; a longer string, byte string, list or map
// cannot be written.
struct TooLarge {};
inline constexpr std::string_view kTooLarge =
    "value too large for MessagePack (over 4294967295 bytes or items)";

inline std::uint32_t length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw TooLarge{};
  return static_cast<std::uint32_t>(n);
}

class Encoder {
 public:
  explicit Encoder(Bytes& out) : sink_{out}, pk_(sink_) {}

  // images_at, when given, receives the offset and size of the image list.
  void record(const CycleRecordData& r, std::pair<std::size_t, std::size_t>* images_at = nullptr) {
    pk_.pack_map(32);
    field("cycle_id", r.cycle_id);
    field("obs_timestamp", r.obs_timestamp);
    field("has_violation", r.has_violation);
    field("has_clamp", r.has_clamp);
    field("violated_layer_mask", r.violated_layer_mask);
    field("clamped_layer_mask", r.clamped_layer_mask);
    field("active_task", r.active_task);
    field("active_boundaries", r.active_boundaries);
    field("active_cameras", r.active_cameras);
    field("obs_joint_positions", r.obs_joint_positions);
    field("obs_channels", r.obs_channels);
    field("action_positions", r.action_positions);
    field("action_velocities", r.action_velocities);
    field("validated_positions", r.validated_positions);
    field("validated_velocities", r.validated_velocities);
    field("was_clamped", r.was_clamped);
    field("fallback_triggered", r.fallback_triggered);
    field("active_context", r.active_context);
    field("context_severity", r.context_severity);
    field("context_event", r.context_event);
    field("guard_results", r.guard_results);
    field("latency_stages", r.latency_stages);
    field("latency_layers", r.latency_layers);
    field("latency_guards", r.latency_guards);
    value(std::string_view("image_data"));
    if (images_at) images_at->first = position();
    value(r.image_data);
    if (images_at) images_at->second = position() - images_at->first;
    field("config_version", r.config_version);
    field("failure_type", r.failure_type);
    field("failure_guard_names", r.failure_guard_names);
    field("failure_layers", r.failure_layers);
    field("failure_decisions", r.failure_decisions);
    field("failure_reasons", r.failure_reasons);
    field("failure_tuple", r.failure_tuple);
  }

  void value(const GuardResultData& g) {
    pk_.pack_map(13);
    field("cycle_id", g.cycle_id);
    field("timestamp", g.timestamp);
    field("guard_name", g.guard_name);
    field("event_class", g.event_class);
    field("layer", g.layer);
    field("decision", g.decision);
    field("decision_name", g.decision_name);
    field("reason", g.reason);
    field("latency_ms", g.latency_ms);
    field("is_violation", g.is_violation);
    field("is_clamp", g.is_clamp);
    field("fault_source", g.fault_source);
    field("metadata", g.metadata);
  }

  void value(const ImageData& image) {
    pk_.pack_map(5);
    field("camera_name", image.camera_name);
    field("timestamp", image.timestamp);
    field("width", image.width);
    field("height", image.height);
    pk_.pack_str(4).pack_str_body("data", 4);
    pk_.pack_bin(length(image.data.size()));
    pk_.pack_bin_body(reinterpret_cast<const char*>(image.data.data()),
                      static_cast<std::uint32_t>(image.data.size()));
  }

  // The record's image list alone, as it stands in the record.
  void images(const std::vector<ImageData>& frames) { value(frames); }

  void map_header(std::size_t n) { pk_.pack_map(length(n)); }
  void array_header(std::size_t n) { pk_.pack_array(length(n)); }
  void nil() { pk_.pack_nil(); }

  std::size_t position() const { return sink_.size(); }
  // Bytes already encoded elsewhere, as they are.
  void raw(ByteView bytes) { sink_.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

  template <class T>
  void field(std::string_view name, const T& v) {
    value(name);
    value(v);
  }

  void value(std::string_view s) {
    pk_.pack_str(length(s.size()));
    pk_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b) { b ? pk_.pack_true() : pk_.pack_false(); }
  void value(std::uint64_t u) { pk_.pack_uint64(u); }
  void value(std::uint32_t u) { pk_.pack_uint64(u); }
  // The packer turns integral doubles into integers; the record keeps them
  // float 64 always, so the 9 bytes are written here.
  void value(double d) {
    auto bits = std::bit_cast<std::uint64_t>(d);
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    sink_.write(buf, sizeof buf);
  }

  template <class T>
  void value(const std::optional<T>& o) {
    if (o) {
      value(*o);
    } else {
      pk_.pack_nil();
    }
  }

  template <class T>
  void value(const std::vector<T>& items) {
    pk_.pack_array(length(items.size()));
    for (const T& item : items) value(item);
  }

  template <class T>
  void value(const std::map<std::string, T>& map) {
    pk_.pack_map(length(map.size()));
    for (const auto& [k, v] : map) {
      value(k);
      value(v);
    }
  }

  void value(const json::Value& v) {
    std::visit([this](const auto& x) { json_value(x); }, v.storage());
  }
  void json_value(std::nullptr_t) { pk_.pack_nil(); }
  void json_value(bool b) { value(b); }
  void json_value(std::uint64_t u) { pk_.pack_uint64(u); }
  // Non-negative values take the unsigned forms, negative ones the shortest
  // signed form.
  void json_value(std::int64_t i) { pk_.pack_int64(i); }
  void json_value(double d) { value(d); }
  void json_value(const std::string& s) { value(s); }
  void json_value(const json::Array& items) {
    pk_.pack_array(length(items.size()));
    for (const json::Value& item : items) value(item);
  }
  void json_value(const json::Object& object) {
    // Entries are kept in ascending key order already.
    pk_.pack_map(length(object.size()));
    for (const auto& [k, v] : object.entries()) {
      value(k);
      value(v);
    }
  }

 private:
  Sink sink_;
  msgpack::packer<Sink> pk_;
};


}  // namespace kiv::cycle_record::record_msgpack
