#include "kiv/serializer_bus/serializer_bus.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/common/strings.h"

namespace kiv {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Looks required keys up one after another; the first absent one is remembered
// and reported as "Missing <name>", later look-ups are skipped.
class Required {
 public:
  const Value* operator()(const Value& source, std::string_view key, std::string_view name = {}) {
    if (!missing_.empty()) return nullptr;
    const Value* value = source.find(key);
    if (value == nullptr) missing_ = name.empty() ? key : name;
    return value;
  }
  bool ok() const { return missing_.empty(); }
  std::unexpected<Error> error() const { return fail(str_cat("Missing ", missing_)); }

 private:
  std::string_view missing_;
};

bool is_object(const Value* value) { return value != nullptr && value->is<Object>(); }

// A non-negative integer that fits 64 bits, whichever integer form it was read in.
bool is_cycle_number(const Value& value) {
  if (value.is<std::uint64_t>()) return true;
  const auto* i = value.get_if<std::int64_t>();
  return i != nullptr && *i >= 0;
}

bool is_number(const Value& value) {
  return value.is<std::uint64_t>() || value.is<std::int64_t>() || value.is<double>();
}

// An integer in the signed 64-bit range.
std::optional<std::int64_t> layer_number(const Value& value) {
  if (const auto* i = value.get_if<std::int64_t>()) return *i;
  if (const auto* u = value.get_if<std::uint64_t>();
      u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// A stage latency: the entry copied as it is, 0.0 when the entry is missing.
Value stage(const Value& stages, std::string_view name) {
  const Value* value = stages.find(name);
  return value != nullptr ? *value : Value(0.0);
}

// Why `text` is not well-formed UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF included), or nothing when it is.
std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return str_cat("invalid start byte at offset ", i);
    }
    if (i + length > size) return str_cat("incomplete sequence at offset ", i);
    if (bytes[i + 1] < low || bytes[i + 1] > high)
      return str_cat("invalid continuation byte at offset ", i + 1);
    for (std::size_t k = 2; k < length; ++k)
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf)
        return str_cat("invalid continuation byte at offset ", i + k);
    i += length;
  }
  return std::nullopt;
}

// Writes one message; `what` names it in the two failure texts.
struct MessageKind {
  const char* write_failure;
  const char* utf8_failure;
};
constexpr MessageKind kCycle{"Failed to serialize cycle message: ", "Invalid UTF-8 in cycle message: "};
constexpr MessageKind kObservation{"Failed to serialize observation message: ",
                                   "Invalid UTF-8 in obs message: "};
constexpr MessageKind kAction{"Failed to serialize action message: ", "Invalid UTF-8 in action message: "};
constexpr MessageKind kGuard{"Failed to serialize guard message: ", "Invalid UTF-8: "};
constexpr MessageKind kLatency{"Failed to serialize latency message: ",
                               "Invalid UTF-8 in latency message: "};

Result<std::string> write_message(Object message, const MessageKind& kind) {
  std::string text;
  if (auto written = json::write(Value(std::move(message)), text); !written)
    return fail(str_cat(kind.write_failure, written.error().message));
  if (auto bad = utf8_error(text)) return fail(str_cat(kind.utf8_failure, *bad));
  return text;
}

}  // namespace

Result<SerializerBus::Topics> SerializerBus::serialize_cycle(const Value& record) const {
  const Value* cycle_id = record.find("cycle_id");
  if (cycle_id == nullptr || !is_cycle_number(*cycle_id)) return fail("Missing or invalid cycle_id");
  const Value* timestamp = record.find("obs_timestamp");
  if (timestamp == nullptr || !is_number(*timestamp)) return fail("Missing or invalid obs_timestamp");

  Topics topics;
  topics.reserve(9);
  const std::pair<const char*, Result<Object> (SerializerBus::*)(const Value&) const> kSingle[] = {
      {"/kiv/cycle", &SerializerBus::build_cycle_message},
      {"/kiv/obs", &SerializerBus::build_observation_message},
      {"/kiv/action", &SerializerBus::build_action_message},
  };
  const MessageKind* kinds[] = {&kCycle, &kObservation, &kAction};
  for (std::size_t i = 0; i < 3; ++i) {
    auto message = (this->*kSingle[i].second)(record);
    if (!message) return std::unexpected(message.error());
    auto text = write_message(std::move(*message), *kinds[i]);
    if (!text) return std::unexpected(text.error());
    topics.emplace(kSingle[i].first, std::move(*text));
  }

  // Every guard result is checked and built, in order, before any is written;
  // those of layers outside 0-4 are published nowhere.
  const Value* guard_results = record.find("guard_results");
  if (guard_results == nullptr || !guard_results->is<Array>())
    return fail("Missing or invalid guard_results");
  std::array<std::vector<Object>, kLayers> layers;
  for (const Value& guard_result : *guard_results->get_if<Array>()) {
    const Value* layer_value = guard_result.find("layer");
    const auto layer = layer_value != nullptr ? layer_number(*layer_value) : std::nullopt;
    if (!layer) return fail("Missing or invalid guard layer");
    auto message = build_guard_result_message(record, guard_result);
    if (!message) return std::unexpected(message.error());
    if (*layer >= 0 && *layer < kLayers) layers[static_cast<std::size_t>(*layer)].push_back(std::move(*message));
  }
  for (int n = 0; n < kLayers; ++n) {
    std::vector<std::string> texts;
    texts.reserve(layers[static_cast<std::size_t>(n)].size());
    for (Object& message : layers[static_cast<std::size_t>(n)]) {
      auto text = write_message(std::move(message), kGuard);
      if (!text) return std::unexpected(text.error());
      texts.push_back(std::move(*text));
    }
    topics.emplace(str_cat("/kiv/L", n), std::move(texts));
  }

  auto latency = build_latency_message(record);
  if (!latency) return std::unexpected(latency.error());
  auto text = write_message(std::move(*latency), kLatency);
  if (!text) return std::unexpected(text.error());
  topics.emplace("/kiv/latency", std::move(*text));
  return topics;
}

Result<Object> SerializerBus::build_cycle_message(const Value& record) const {
  const Value* stages = record.find("latency_stages");
  if (!is_object(stages)) return fail("Missing latency_stages");
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  const Value* boundaries = required(record, "active_boundaries");
  const Value* has_violation = required(record, "has_violation");
  const Value* has_clamp = required(record, "has_clamp");
  const Value* violated_mask = required(record, "violated_layer_mask");
  const Value* clamped_mask = required(record, "clamped_layer_mask");
  if (!required.ok()) return required.error();

  auto optional = [&](std::string_view key, Value fallback) {
    const Value* value = record.find(key);
    return value != nullptr ? *value : std::move(fallback);
  };
  // Set in ascending key order, so every entry is appended.
  Object m;
  m.reserve(17);
  m.set("active_boundaries", *boundaries);
  m.set("active_context", optional("active_context", Value("normal")));
  m.set("active_task", optional("active_task", Value()));
  m.set("clamped_layer_mask", *clamped_mask);
  m.set("config_version", optional("config_version", Value(std::int64_t{0})));
  m.set("context_event", optional("context_event", Value()));
  m.set("context_severity", optional("context_severity", Value(std::int64_t{0})));
  m.set("cycle_id", *cycle_id);
  m.set("guards_ms", stage(*stages, "guards"));
  m.set("has_clamp", *has_clamp);
  m.set("has_violation", *has_violation);
  m.set("policy_ms", stage(*stages, "policy"));
  m.set("sink_ms", stage(*stages, "sink"));
  m.set("source_ms", stage(*stages, "source"));
  m.set("timestamp", *timestamp);
  m.set("total_ms", stage(*stages, "total"));
  m.set("violated_layer_mask", *violated_mask);
  return m;
}

Result<Object> SerializerBus::build_observation_message(const Value& record) const {
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  const Value* joints = required(record, "obs_joint_positions");
  if (!required.ok()) return required.error();

  Object m;
  m.set("cycle_id", *cycle_id);
  m.set("joint_positions", *joints);
  m.set("timestamp", *timestamp);
  // Channels join at the top level; a channel named like a fixed key replaces it.
  if (const Value* channels = record.find("obs_channels"); is_object(channels)) {
    for (const auto& [name, value] : channels->get_if<Object>()->entries())
      if (!value.is_null()) m.set(name, value);
  }
  return m;
}

Result<Object> SerializerBus::build_action_message(const Value& record) const {
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  const Value* positions = required(record, "action_positions");
  const Value* was_clamped = required(record, "was_clamped");
  if (!required.ok()) return required.error();

  auto present = [&](std::string_view key) -> const Value* {
    const Value* value = record.find(key);
    return value != nullptr && !value->is_null() ? value : nullptr;
  };
  Object m;
  m.set("cycle_id", *cycle_id);
  const Value* fallback = record.find("fallback_triggered");
  m.set("fallback_triggered", fallback != nullptr ? *fallback : Value());
  m.set("target_positions", *positions);
  if (const Value* v = present("action_velocities")) m.set("target_velocities", *v);
  m.set("timestamp", *timestamp);
  if (const Value* v = present("validated_positions")) m.set("validated_positions", *v);
  if (const Value* v = present("validated_velocities")) m.set("validated_velocities", *v);
  m.set("was_clamped", *was_clamped);
  return m;
}

Result<Object> SerializerBus::build_guard_result_message(const Value& record,
                                                         const Value& guard_result) const {
  const Value* guard_name = guard_result.find("guard_name");
  if (guard_name == nullptr || !guard_name->is<std::string>()) return fail("Missing guard_name");
  const Value* latencies = record.find("latency_guards");
  if (!is_object(latencies)) return fail("Missing latency_guards");
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  const Value* layer = required(guard_result, "layer", "guard layer");
  const Value* decision = required(guard_result, "decision");
  const Value* decision_name = required(guard_result, "decision_name");
  const Value* reason = required(guard_result, "reason");
  const Value* is_violation = required(guard_result, "is_violation");
  const Value* is_clamp = required(guard_result, "is_clamp");
  if (!required.ok()) return required.error();

  auto optional = [&](std::string_view key, Value fallback) {
    const Value* value = guard_result.find(key);
    return value != nullptr ? *value : std::move(fallback);
  };
  const Value* latency = latencies->find(*guard_name->get_if<std::string>());
  Object m;
  m.reserve(13);
  m.set("cycle_id", *cycle_id);
  m.set("decision", *decision);
  m.set("decision_name", *decision_name);
  m.set("event_class", optional("event_class", Value()));
  m.set("fault_source", optional("fault_source", Value()));
  m.set("guard_name", *guard_name);
  m.set("is_clamp", *is_clamp);
  m.set("is_violation", *is_violation);
  m.set("latency_ms", latency != nullptr ? *latency : Value());
  m.set("layer", *layer);
  m.set("metadata", optional("metadata", Value(Object{})));
  m.set("reason", *reason);
  m.set("timestamp", *timestamp);
  return m;
}

Result<Object> SerializerBus::build_latency_message(const Value& record) const {
  const Value* stages = record.find("latency_stages");
  if (!is_object(stages)) return fail("Missing latency_stages");
  const Value* layers = record.find("latency_layers");
  if (!is_object(layers)) return fail("Missing latency_layers");
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  if (!required.ok()) return required.error();

  Object m;
  m.reserve(12);
  // "L0_ms".."L4_ms" sort before the lower-case keys.
  for (int n = 0; n < kLayers; ++n) {
    const std::string name = str_cat('L', n);
    if (const Value* value = layers->find(name)) m.set(str_cat(name, "_ms"), *value);
  }
  m.set("cycle_id", *cycle_id);
  m.set("guards_ms", stage(*stages, "guards"));
  m.set("policy_ms", stage(*stages, "policy"));
  m.set("sink_ms", stage(*stages, "sink"));
  m.set("source_ms", stage(*stages, "source"));
  m.set("timestamp", *timestamp);
  m.set("total_ms", stage(*stages, "total"));
  return m;
}

}  // namespace kiv
