#include "kiv/serializer_bus/serializer_bus.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/common/strings.h"
#include "kiv/common/utf8.h"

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

// A message before it is written: its members in ascending key order, the
// values borrowed from the record (or from the constant defaults), so that
// building the nine topics copies nothing out of the record.
struct Member {
  std::string_view key;
  const Value* value;
};
using Message = std::vector<Member>;

// The defaults of absent optional keys.
const Value& null_value() {
  static const Value value;
  return value;
}
const Value& float_zero() {
  static const Value value(0.0);
  return value;
}
const Value& integer_zero() {
  static const Value value(std::uint64_t{0});
  return value;
}
const Value& normal_context() {
  static const Value value("normal");
  return value;
}
const Value& empty_object() {
  static const Value value(Object{});
  return value;
}

const Value* or_default(const Value* value, const Value& fallback) { return value != nullptr ? value : &fallback; }

// A stage latency: the entry as it is, 0.0 when the entry is missing.
const Value* stage(const Value& stages, std::string_view name) {
  return or_default(stages.find(name), float_zero());
}

Object to_object(const Message& message) {
  Object object;
  object.reserve(message.size());
  for (const Member& m : message) object.set(std::string(m.key), *m.value);
  return object;
}

// Writes one message; `kind` names it in the two failure texts.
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

Result<std::string> write_message(const Message& message, const MessageKind& kind) {
  std::string text;
  text.reserve(1024);
  text.push_back('{');
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i > 0) text.push_back(',');
    json::write_string(message[i].key, text);
    text.push_back(':');
    if (auto written = json::write(*message[i].value, text); !written)
      return fail(str_cat(kind.write_failure, written.error().message));
  }
  text.push_back('}');
  if (auto fault = utf8::first_fault(text)) return fail(str_cat(kind.utf8_failure, utf8::describe(*fault)));
  return text;
}

Result<Message> cycle_message(const Value& record) {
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
  return Message{
      {"active_boundaries", boundaries},
      {"active_context", or_default(record.find("active_context"), normal_context())},
      {"active_task", or_default(record.find("active_task"), null_value())},
      {"clamped_layer_mask", clamped_mask},
      {"config_version", or_default(record.find("config_version"), integer_zero())},
      {"context_event", or_default(record.find("context_event"), null_value())},
      {"context_severity", or_default(record.find("context_severity"), integer_zero())},
      {"cycle_id", cycle_id},
      {"guards_ms", stage(*stages, "guards")},
      {"has_clamp", has_clamp},
      {"has_violation", has_violation},
      {"policy_ms", stage(*stages, "policy")},
      {"sink_ms", stage(*stages, "sink")},
      {"source_ms", stage(*stages, "source")},
      {"timestamp", timestamp},
      {"total_ms", stage(*stages, "total")},
      {"violated_layer_mask", violated_mask},
  };
}

Result<Message> observation_message(const Value& record) {
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  const Value* joints = required(record, "obs_joint_positions");
  if (!required.ok()) return required.error();
  Message m{{"cycle_id", cycle_id}, {"joint_positions", joints}, {"timestamp", timestamp}};
  // Channels join at the top level; a channel named like a fixed key replaces it.
  if (const Value* channels = record.find("obs_channels"); is_object(channels)) {
    for (const auto& [name, value] : channels->get_if<Object>()->entries()) {
      if (value.is_null()) continue;
      auto at = std::ranges::lower_bound(m, std::string_view(name), {}, &Member::key);
      if (at != m.end() && at->key == name) {
        at->value = &value;
      } else {
        m.insert(at, Member{name, &value});
      }
    }
  }
  return m;
}

Result<Message> action_message(const Value& record) {
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  const Value* positions = required(record, "action_positions");
  const Value* was_clamped = required(record, "was_clamped");
  if (!required.ok()) return required.error();
  Message m;
  m.reserve(8);
  // Velocities and validated values appear only when present and not null.
  auto add_present = [&](std::string_view key, std::string_view source) {
    const Value* value = record.find(source);
    if (value != nullptr && !value->is_null()) m.push_back({key, value});
  };
  m.push_back({"cycle_id", cycle_id});
  m.push_back({"fallback_triggered", or_default(record.find("fallback_triggered"), null_value())});
  m.push_back({"target_positions", positions});
  add_present("target_velocities", "action_velocities");
  m.push_back({"timestamp", timestamp});
  add_present("validated_positions", "validated_positions");
  add_present("validated_velocities", "validated_velocities");
  m.push_back({"was_clamped", was_clamped});
  return m;
}

// The record keys that every guard message reads, looked up once per record.
struct GuardContext {
  const Value* cycle_id;
  const Value* timestamp;
  const Value* latency_guards;

  explicit GuardContext(const Value& record)
      : cycle_id(record.find("cycle_id")),
        timestamp(record.find("obs_timestamp")),
        latency_guards(record.find("latency_guards")) {}
};

// Byte-wise three-way comparison, inline: keys are short and differ early.
int compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The keys of a guard result that its message reads, picked out in one pass
// over the object's sorted members (all null when it is not an object).
struct GuardFields {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "decision", "decision_name", "event_class", "fault_source", "guard_name",
      "is_clamp", "is_violation",  "layer",       "metadata",     "reason"};
  enum Index { kDecision, kDecisionName, kEventClass, kFaultSource, kGuardName, kIsClamp, kIsViolation, kLayer,
               kMetadata, kReason };
  std::array<const Value*, kKeys.size()> found{};

  explicit GuardFields(const Value& guard_result) {
    const Object* object = guard_result.get_if<Object>();
    if (object == nullptr) return;
    std::size_t k = 0;
    for (const auto& [name, value] : object->entries()) {
      int order = 0;
      while (k < kKeys.size() && (order = compare(kKeys[k], name)) < 0) ++k;
      if (k == kKeys.size()) break;
      if (order == 0) found[k++] = &value;
    }
  }
  const Value* operator[](Index i) const { return found[i]; }
};

Result<Message> guard_message(const GuardContext& record, const GuardFields& guard) {
  const Value* guard_name = guard[GuardFields::kGuardName];
  if (guard_name == nullptr || !guard_name->is<std::string>()) return fail("Missing guard_name");
  if (!is_object(record.latency_guards)) return fail("Missing latency_guards");
  std::string_view missing;
  auto need = [&](const Value* value, std::string_view name) {
    if (value == nullptr && missing.empty()) missing = name;
    return value;
  };
  const Value* cycle_id = need(record.cycle_id, "cycle_id");
  const Value* timestamp = need(record.timestamp, "obs_timestamp");
  const Value* layer = need(guard[GuardFields::kLayer], "guard layer");
  const Value* decision = need(guard[GuardFields::kDecision], "decision");
  const Value* decision_name = need(guard[GuardFields::kDecisionName], "decision_name");
  const Value* reason = need(guard[GuardFields::kReason], "reason");
  const Value* is_violation = need(guard[GuardFields::kIsViolation], "is_violation");
  const Value* is_clamp = need(guard[GuardFields::kIsClamp], "is_clamp");
  if (!missing.empty()) return fail(str_cat("Missing ", missing));
  return Message{
      {"cycle_id", cycle_id},
      {"decision", decision},
      {"decision_name", decision_name},
      {"event_class", or_default(guard[GuardFields::kEventClass], null_value())},
      {"fault_source", or_default(guard[GuardFields::kFaultSource], null_value())},
      {"guard_name", guard_name},
      {"is_clamp", is_clamp},
      {"is_violation", is_violation},
      {"latency_ms", or_default(record.latency_guards->find(*guard_name->get_if<std::string>()), null_value())},
      {"layer", layer},
      {"metadata", or_default(guard[GuardFields::kMetadata], empty_object())},
      {"reason", reason},
      {"timestamp", timestamp},
  };
}

Result<Message> latency_message(const Value& record) {
  static constexpr std::string_view kLayerNames[] = {"L0", "L1", "L2", "L3", "L4"};
  static constexpr std::string_view kLayerKeys[] = {"L0_ms", "L1_ms", "L2_ms", "L3_ms", "L4_ms"};
  const Value* stages = record.find("latency_stages");
  if (!is_object(stages)) return fail("Missing latency_stages");
  const Value* layers = record.find("latency_layers");
  if (!is_object(layers)) return fail("Missing latency_layers");
  Required required;
  const Value* cycle_id = required(record, "cycle_id");
  const Value* timestamp = required(record, "obs_timestamp");
  if (!required.ok()) return required.error();
  Message m;
  m.reserve(12);
  // "L0_ms".."L4_ms" sort before the lower-case keys.
  for (int n = 0; n < SerializerBus::kLayers; ++n) {
    if (const Value* value = layers->find(kLayerNames[n])) m.push_back({kLayerKeys[n], value});
  }
  m.push_back({"cycle_id", cycle_id});
  m.push_back({"guards_ms", stage(*stages, "guards")});
  m.push_back({"policy_ms", stage(*stages, "policy")});
  m.push_back({"sink_ms", stage(*stages, "sink")});
  m.push_back({"source_ms", stage(*stages, "source")});
  m.push_back({"timestamp", timestamp});
  m.push_back({"total_ms", stage(*stages, "total")});
  return m;
}

template <class Built>
Result<Object> as_object(const Built& message) {
  if (!message) return std::unexpected(message.error());
  return to_object(*message);
}

}  // namespace

Result<SerializerBus::Topics> SerializerBus::serialize_cycle(const Value& record) const {
  const Value* cycle_id = record.find("cycle_id");
  if (cycle_id == nullptr || !is_cycle_number(*cycle_id)) return fail("Missing or invalid cycle_id");
  const Value* timestamp = record.find("obs_timestamp");
  if (timestamp == nullptr || !is_number(*timestamp)) return fail("Missing or invalid obs_timestamp");

  Topics topics;
  topics.reserve(9);
  const struct {
    const char* topic;
    Result<Message> (*build)(const Value&);
    const MessageKind* kind;
  } kSingle[] = {
      {"/kiv/cycle", &cycle_message, &kCycle},
      {"/kiv/obs", &observation_message, &kObservation},
      {"/kiv/action", &action_message, &kAction},
  };
  for (const auto& single : kSingle) {
    auto message = single.build(record);
    if (!message) return std::unexpected(message.error());
    auto text = write_message(*message, *single.kind);
    if (!text) return std::unexpected(text.error());
    topics.emplace(single.topic, std::move(*text));
  }

  // Every guard result is checked and built, in order, before any is written;
  // those of layers outside 0-4 are published nowhere.
  const Value* guard_results = record.find("guard_results");
  if (guard_results == nullptr || !guard_results->is<Array>())
    return fail("Missing or invalid guard_results");
  std::array<std::vector<Message>, kLayers> layers;
  const GuardContext context(record);
  for (const Value& guard_result : *guard_results->get_if<Array>()) {
    const GuardFields fields(guard_result);
    const Value* layer_value = fields[GuardFields::kLayer];
    const auto layer = layer_value != nullptr ? layer_number(*layer_value) : std::nullopt;
    if (!layer) return fail("Missing or invalid guard layer");
    auto message = guard_message(context, fields);
    if (!message) return std::unexpected(message.error());
    if (*layer >= 0 && *layer < kLayers) layers[static_cast<std::size_t>(*layer)].push_back(std::move(*message));
  }
  for (int n = 0; n < kLayers; ++n) {
    std::vector<std::string> texts;
    texts.reserve(layers[static_cast<std::size_t>(n)].size());
    for (const Message& message : layers[static_cast<std::size_t>(n)]) {
      auto text = write_message(message, kGuard);
      if (!text) return std::unexpected(text.error());
      texts.push_back(std::move(*text));
    }
    topics.emplace(str_cat("/kiv/L", n), std::move(texts));
  }

  auto latency = latency_message(record);
  if (!latency) return std::unexpected(latency.error());
  auto text = write_message(*latency, kLatency);
  if (!text) return std::unexpected(text.error());
  topics.emplace("/kiv/latency", std::move(*text));
  return topics;
}

Result<Object> SerializerBus::build_cycle_message(const Value& record) const {
  return as_object(cycle_message(record));
}

Result<Object> SerializerBus::build_observation_message(const Value& record) const {
  return as_object(observation_message(record));
}

Result<Object> SerializerBus::build_action_message(const Value& record) const {
  return as_object(action_message(record));
}

Result<Object> SerializerBus::build_guard_result_message(const Value& record, const Value& guard_result) const {
  return as_object(guard_message(GuardContext(record), GuardFields(guard_result)));
}

Result<Object> SerializerBus::build_latency_message(const Value& record) const {
  return as_object(latency_message(record));
}

}  // namespace kiv
