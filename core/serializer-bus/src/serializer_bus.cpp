#include "kiv/serializer_bus/serializer_bus.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/serializer_bus/topic_writer.h"

namespace kiv::serializer_bus {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The topic writer's input over a json::Value (topic_writer.h).
struct ValueInput {
  using Value = const json::Value*;

  static bool is_null(Value v) { return v != nullptr && v->is_null(); }
  static bool is_object(Value v) { return v != nullptr && v->is<Object>(); }
  static bool is_array(Value v) { return v != nullptr && v->is<Array>(); }
  static bool is_string(Value v) { return v != nullptr && v->is<std::string>(); }

  // A non-negative integer that fits 64 bits, whichever integer form it was read in.
  static bool cycle_number(Value v) {
    if (v == nullptr) return false;
    if (v->is<std::uint64_t>()) return true;
    const auto* i = v->get_if<std::int64_t>();
    return i != nullptr && *i >= 0;
  }
  static bool number(Value v) {
    return v != nullptr && (v->is<std::uint64_t>() || v->is<std::int64_t>() || v->is<double>());
  }
  static std::optional<std::int64_t> layer_number(Value v) {
    if (v == nullptr) return std::nullopt;
    if (const auto* i = v->get_if<std::int64_t>()) return *i;
    if (const auto* u = v->get_if<std::uint64_t>();
        u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }

  static Value find(Value object, Key key) {
    return object != nullptr ? object->find(kKeyNames[static_cast<std::size_t>(key)]) : nullptr;
  }
  static Value find_named(Value object, Value name) { return object->find(*name->get_if<std::string>()); }

  template <class F>
  static void items(Value array, F&& each) {
    for (const json::Value& item : *array->get_if<Array>()) {
      if (!each(&item)) return;
    }
  }
  template <class F>
  static void entries(Value object, F&& each) {
    for (const auto& [name, value] : object->get_if<Object>()->entries()) each(std::string_view(name), &value);
  }

  static Result<void> write(Value v, std::string& out) { return json::write(*v, out); }
};

// The defaults of absent optional keys, as values.
Value default_value(Default fallback) {
  switch (fallback) {
    case Default::kFloatZero: return Value(0.0);
    case Default::kIntegerZero: return Value(std::uint64_t{0});
    case Default::kNormal: return Value("normal");
    case Default::kEmptyObject: return Value(Object{});
    default: break;
  }
  return Value();
}

using Writer = TopicWriter<ValueInput>;

// A fixed message as an object: `values` fills the values of `layout`.
template <std::size_t N, class Fill>
Result<Object> fixed_object(const std::array<Slot, N>& layout, const Value& record, Fill values) {
  ValueInput in;
  Writer writer(in);
  Writer::Sources sources = writer.sources_of(&record);
  std::array<const Value*, N> found{};
  if (auto r = values(writer, sources, std::span<const Value*, N>(found)); !r) return std::unexpected(r.error());
  Object object;
  object.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    const bool omitted = layout[i].fallback == Default::kOmit || layout[i].fallback == Default::kOmitNull;
    if (found[i] == nullptr && omitted) continue;
    object.set(std::string(slot_key(layout[i])),
               found[i] != nullptr ? *found[i] : default_value(layout[i].fallback));
  }
  return object;
}

}  // namespace

Result<void> SerializerBus::serialize_cycle(const Value& record, TopicTexts& out) const {
  ValueInput in;
  return TopicWriter<ValueInput>(in).write_topics(&record, out);
}

Result<SerializerBus::Topics> SerializerBus::serialize_cycle(const Value& record) const {
  TopicTexts texts;
  if (auto r = serialize_cycle(record, texts); !r) return std::unexpected(r.error());
  Topics topics;
  topics.reserve(kTopicNames.size());
  for (int n = 0; n < kLayers; ++n) {
    std::vector<std::string> layer;
    layer.reserve(texts.layer_counts[static_cast<std::size_t>(n)]);
    topics.emplace(kTopicNames[static_cast<std::size_t>(Topic::kL0) + n], std::move(layer));
  }
  for (const TopicTexts::Message& m : texts.messages) {
    auto& content = topics[std::string(kTopicNames[static_cast<std::size_t>(m.topic)])];
    if (auto* layer = std::get_if<std::vector<std::string>>(&content)) {
      layer->emplace_back(texts.message(m));
    } else {
      content = std::string(texts.message(m));
    }
  }
  return topics;
}

Result<Object> SerializerBus::build_cycle_message(const Value& record) const {
  return fixed_object(kCycleMessage, record,
                      [](Writer& writer, Writer::Sources& s, auto values) { return writer.cycle_values(s, values); });
}

Result<Object> SerializerBus::build_observation_message(const Value& record) const {
  ValueInput in;
  Writer writer(in);
  Writer::Members members;
  if (auto r = writer.observation_members(writer.sources_of(&record), members); !r) return std::unexpected(r.error());
  Object object;
  object.reserve(members.size());
  for (const auto& m : members) object.set(std::string(m.key), *m.value);
  return object;
}

Result<Object> SerializerBus::build_action_message(const Value& record) const {
  return fixed_object(kActionMessage, record,
                      [](Writer& writer, Writer::Sources& s, auto values) { return writer.action_values(s, values); });
}

Result<Object> SerializerBus::build_guard_result_message(const Value& record, const Value& guard_result) const {
  return fixed_object(kGuardMessage, record, [&](Writer& writer, Writer::Sources& s, auto values) {
    s.latency_guards = ValueInput::find(&record, Key::kLatencyGuards);
    return writer.guard_values(s, &guard_result, values);
  });
}

Result<Object> SerializerBus::build_latency_message(const Value& record) const {
  return fixed_object(kLatencyMessage, record,
                      [](Writer& writer, Writer::Sources& s, auto values) { return writer.latency_values(s, values); });
}

}  // namespace kiv::serializer_bus
