#pragma once
// The nine topics' messages of a cycle record, written as text straight from
// the record as an input gives it: the one definition of what each message
// holds, of the order in which the record is tested, and of the failures.
// SerializerBus reads a json::Value through it; the module reads the Python
// values of a record dict through it, without building a json::Value first.
//
// Inputs (the policy `In`), each reading values as the exact JSON reader
// reads the text of the same value:
//   using Value = ...;  one value, cheap to copy; Value{} stands for absent
//   bool is_null(Value), is_object(Value), is_array(Value), is_string(Value)
//   bool cycle_number(Value)   an integer from 0 to 2^64 - 1
//   bool number(Value)         an integer or a float
//   std::optional<std::int64_t> layer_number(Value)   an integer in the signed 64-bit range
//                       (each of these false, or nothing, for an absent value)
//   Value find(Value object, Key key)     the entry named kKeyNames[key]; absent
//                                         when missing or when `object` is no object
//   Value find_named(Value object, Value name)   the entry named by a string value
//   template <class F> void items(Value array, F&& each)       each(Value) -> bool, stops at false
//   template <class F> void entries(Value object, F&& each)    each(std::string_view key, Value),
//                                         in any order
//   Result<void> write(Value, std::string& out)   the value's text in json::write's form

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/common/json.h"
#include "kiv/common/key_order.h"
#include "kiv/common/strings.h"
#include "kiv/common/utf8.h"

namespace kiv::serializer_bus {

inline constexpr int kLayers = 5;  // the published layer topics, "/kiv/L0" to "/kiv/L4"

// The topics, in the order of their messages in TopicTexts.
enum class Topic : std::uint8_t { kCycle, kObs, kAction, kL0, kL1, kL2, kL3, kL4, kLatency };
inline constexpr std::array<std::string_view, 9> kTopicNames = {
    "/kiv/cycle", "/kiv/obs", "/kiv/action", "/kiv/L0", "/kiv/L1", "/kiv/L2", "/kiv/L3", "/kiv/L4", "/kiv/latency"};

// The keys the messages read, of the record, of latency_stages, of
// latency_layers and of a guard result.
enum class Key : std::uint8_t {
  kCycleId, kObsTimestamp, kLatencyStages, kActiveBoundaries, kHasViolation, kHasClamp, kViolatedLayerMask,
  kClampedLayerMask, kActiveContext, kActiveTask, kConfigVersion, kContextEvent, kContextSeverity,
  kObsJointPositions, kObsChannels, kActionPositions, kWasClamped, kFallbackTriggered, kActionVelocities,
  kValidatedPositions, kValidatedVelocities, kGuardResults, kLatencyGuards, kLatencyLayers,
  kSource, kPolicy, kGuards, kSink, kTotal,
  kL0, kL1, kL2, kL3, kL4,
  kDecision, kDecisionName, kEventClass, kFaultSource, kGuardName, kIsClamp, kIsViolation, kLayer, kMetadata,
  kReason,
};
inline constexpr std::array<std::string_view, 44> kKeyNames = {
    "cycle_id", "obs_timestamp", "latency_stages", "active_boundaries", "has_violation", "has_clamp",
    "violated_layer_mask", "clamped_layer_mask", "active_context", "active_task", "config_version",
    "context_event", "context_severity", "obs_joint_positions", "obs_channels", "action_positions",
    "was_clamped", "fallback_triggered", "action_velocities", "validated_positions", "validated_velocities",
    "guard_results", "latency_guards", "latency_layers",
    "source", "policy", "guards", "sink", "total",
    "L0", "L1", "L2", "L3", "L4",
    "decision", "decision_name", "event_class", "fault_source", "guard_name", "is_clamp", "is_violation",
    "layer", "metadata", "reason"};
static_assert(static_cast<std::size_t>(Key::kReason) + 1 == kKeyNames.size());

// The messages of one record, back to back in one text: the cycle, the
// observation and the action message, then the guard messages of layers 0-4
// in the order of guard_results, then the latency message. Kept from call to
// call, so that a loop's calls reuse its room.
struct TopicTexts {
  struct Message {
    std::size_t begin;
    std::size_t end;
    Topic topic;
  };
  std::string text;
  std::vector<Message> messages;
  std::array<std::size_t, kLayers> layer_counts{};

  std::string_view message(const Message& m) const { return std::string_view(text).substr(m.begin, m.end - m.begin); }
  void clear() {
    text.clear();
    messages.clear();
    layer_counts.fill(0);
  }
};

// What a message key holds when its source is absent: nothing (the source is
// required), a default, or no key at all (kOmit; kOmitNull leaves it out for
// a null value too).
enum class Default : std::uint8_t { kNone, kNull, kFloatZero, kIntegerZero, kNormal, kEmptyObject, kOmit, kOmitNull };
inline constexpr std::array<std::string_view, 6> kDefaultTexts = {"", "null", "0.0", "0", "\"normal\"", "{}"};

// Where a message key takes its value from: the record's cycle_id or
// obs_timestamp, a key of the record, of its latency_stages, of its
// latency_layers or of the guard result, or the entry of latency_guards named
// by the guard's name.
enum class Source : std::uint8_t {
  kCycleId, kTimestamp, kRecord, kStageLatencies, kLayerLatencies, kGuard, kGuardLatency
};

// One key of a message whose keys are fixed: as written (quoted, with the
// colon), where its value comes from, and for a required source its place in
// the order in which the sources are looked up (the first absent one is
// reported), 0 for the others.
struct Slot {
  std::string_view written;
  Source source;
  Key key;
  Default fallback;
  std::uint8_t required;
};

// The fixed messages, their keys in written (ascending) order.
inline constexpr std::array<Slot, 17> kCycleMessage = {{
    {"\"active_boundaries\":", Source::kRecord, Key::kActiveBoundaries, Default::kNone, 3},
    {"\"active_context\":", Source::kRecord, Key::kActiveContext, Default::kNormal, 0},
    {"\"active_task\":", Source::kRecord, Key::kActiveTask, Default::kNull, 0},
    {"\"clamped_layer_mask\":", Source::kRecord, Key::kClampedLayerMask, Default::kNone, 7},
    {"\"config_version\":", Source::kRecord, Key::kConfigVersion, Default::kIntegerZero, 0},
    {"\"context_event\":", Source::kRecord, Key::kContextEvent, Default::kNull, 0},
    {"\"context_severity\":", Source::kRecord, Key::kContextSeverity, Default::kIntegerZero, 0},
    {"\"cycle_id\":", Source::kCycleId, Key::kCycleId, Default::kNone, 1},
    {"\"guards_ms\":", Source::kStageLatencies, Key::kGuards, Default::kFloatZero, 0},
    {"\"has_clamp\":", Source::kRecord, Key::kHasClamp, Default::kNone, 5},
    {"\"has_violation\":", Source::kRecord, Key::kHasViolation, Default::kNone, 4},
    {"\"policy_ms\":", Source::kStageLatencies, Key::kPolicy, Default::kFloatZero, 0},
    {"\"sink_ms\":", Source::kStageLatencies, Key::kSink, Default::kFloatZero, 0},
    {"\"source_ms\":", Source::kStageLatencies, Key::kSource, Default::kFloatZero, 0},
    {"\"timestamp\":", Source::kTimestamp, Key::kObsTimestamp, Default::kNone, 2},
    {"\"total_ms\":", Source::kStageLatencies, Key::kTotal, Default::kFloatZero, 0},
    {"\"violated_layer_mask\":", Source::kRecord, Key::kViolatedLayerMask, Default::kNone, 6},
}};
// The proposed positions and velocities appear as target_positions and target_velocities.
inline constexpr std::array<Slot, 8> kActionMessage = {{
    {"\"cycle_id\":", Source::kCycleId, Key::kCycleId, Default::kNone, 1},
    {"\"fallback_triggered\":", Source::kRecord, Key::kFallbackTriggered, Default::kNull, 0},
    {"\"target_positions\":", Source::kRecord, Key::kActionPositions, Default::kNone, 3},
    {"\"target_velocities\":", Source::kRecord, Key::kActionVelocities, Default::kOmitNull, 0},
    {"\"timestamp\":", Source::kTimestamp, Key::kObsTimestamp, Default::kNone, 2},
    {"\"validated_positions\":", Source::kRecord, Key::kValidatedPositions, Default::kOmitNull, 0},
    {"\"validated_velocities\":", Source::kRecord, Key::kValidatedVelocities, Default::kOmitNull, 0},
    {"\"was_clamped\":", Source::kRecord, Key::kWasClamped, Default::kNone, 4},
}};
// guard_name is tested before the others are looked up, so it is never absent here.
inline constexpr std::array<Slot, 13> kGuardMessage = {{
    {"\"cycle_id\":", Source::kCycleId, Key::kCycleId, Default::kNone, 1},
    {"\"decision\":", Source::kGuard, Key::kDecision, Default::kNone, 4},
    {"\"decision_name\":", Source::kGuard, Key::kDecisionName, Default::kNone, 5},
    {"\"event_class\":", Source::kGuard, Key::kEventClass, Default::kNull, 0},
    {"\"fault_source\":", Source::kGuard, Key::kFaultSource, Default::kNull, 0},
    {"\"guard_name\":", Source::kGuard, Key::kGuardName, Default::kNone, 0},
    {"\"is_clamp\":", Source::kGuard, Key::kIsClamp, Default::kNone, 8},
    {"\"is_violation\":", Source::kGuard, Key::kIsViolation, Default::kNone, 7},
    {"\"latency_ms\":", Source::kGuardLatency, Key::kGuardName, Default::kNull, 0},
    {"\"layer\":", Source::kGuard, Key::kLayer, Default::kNone, 3},
    {"\"metadata\":", Source::kGuard, Key::kMetadata, Default::kEmptyObject, 0},
    {"\"reason\":", Source::kGuard, Key::kReason, Default::kNone, 6},
    {"\"timestamp\":", Source::kTimestamp, Key::kObsTimestamp, Default::kNone, 2},
}};
// "L0_ms".."L4_ms" sort before the lower-case keys.
inline constexpr std::array<Slot, 12> kLatencyMessage = {{
    {"\"L0_ms\":", Source::kLayerLatencies, Key::kL0, Default::kOmit, 0},
    {"\"L1_ms\":", Source::kLayerLatencies, Key::kL1, Default::kOmit, 0},
    {"\"L2_ms\":", Source::kLayerLatencies, Key::kL2, Default::kOmit, 0},
    {"\"L3_ms\":", Source::kLayerLatencies, Key::kL3, Default::kOmit, 0},
    {"\"L4_ms\":", Source::kLayerLatencies, Key::kL4, Default::kOmit, 0},
    {"\"cycle_id\":", Source::kCycleId, Key::kCycleId, Default::kNone, 1},
    {"\"guards_ms\":", Source::kStageLatencies, Key::kGuards, Default::kFloatZero, 0},
    {"\"policy_ms\":", Source::kStageLatencies, Key::kPolicy, Default::kFloatZero, 0},
    {"\"sink_ms\":", Source::kStageLatencies, Key::kSink, Default::kFloatZero, 0},
    {"\"source_ms\":", Source::kStageLatencies, Key::kSource, Default::kFloatZero, 0},
    {"\"timestamp\":", Source::kTimestamp, Key::kObsTimestamp, Default::kNone, 2},
    {"\"total_ms\":", Source::kStageLatencies, Key::kTotal, Default::kFloatZero, 0},
}};

// A key as it is named in the record (and in "Missing ..." texts).
inline constexpr std::string_view slot_key(const Slot& slot) { return slot.written.substr(1, slot.written.size() - 3); }

// One member of the observation message, whose keys are the record's channel names too.
template <class V>
struct Member {
  std::string_view key;
  V value;
};

// Writes one message; `kind` names it in the two failure texts.
struct MessageKind {
  const char* write_failure;
  const char* utf8_failure;
};
inline constexpr MessageKind kCycleKind{"Failed to serialize cycle message: ", "Invalid UTF-8 in cycle message: "};
inline constexpr MessageKind kObservationKind{"Failed to serialize observation message: ",
                                              "Invalid UTF-8 in obs message: "};
inline constexpr MessageKind kActionKind{"Failed to serialize action message: ",
                                         "Invalid UTF-8 in action message: "};
inline constexpr MessageKind kGuardKind{"Failed to serialize guard message: ", "Invalid UTF-8: "};
inline constexpr MessageKind kLatencyKind{"Failed to serialize latency message: ",
                                          "Invalid UTF-8 in latency message: "};

template <class In>
class TopicWriter {
 public:
  using V = typename In::Value;
  using Members = std::vector<Member<V>>;

  // The objects a message reads its values from.
  struct Sources {
    V record;
    V cycle_id;
    V timestamp;
    V stages{};
    V layers{};
    V guard{};
    V latency_guards{};
  };

  explicit TopicWriter(In& in) : in_(in) {}

  Sources sources_of(V record) {
    return {record, in_.find(record, Key::kCycleId), in_.find(record, Key::kObsTimestamp)};
  }

  // The values of the cycle message, in the order of kCycleMessage (absent
  // where a default stands).
  Result<void> cycle_values(Sources& s, std::span<V, kCycleMessage.size()> values) {
    s.stages = in_.find(s.record, Key::kLatencyStages);
    if (!in_.is_object(s.stages)) return fail("Missing latency_stages");
    return fill(kCycleMessage, s, values);
  }

  // The observation message's members, in written (ascending) order.
  Result<void> observation_members(const Sources& s, Members& m) {
    const V joints = in_.find(s.record, Key::kObsJointPositions);
    if (s.cycle_id == V{}) return fail("Missing cycle_id");
    if (s.timestamp == V{}) return fail("Missing obs_timestamp");
    if (joints == V{}) return fail("Missing obs_joint_positions");
    m.assign({{"cycle_id", s.cycle_id}, {"joint_positions", joints}, {"timestamp", s.timestamp}});
    // Channels join at the top level; a channel named like a fixed key replaces it.
    if (const V channels = in_.find(s.record, Key::kObsChannels); in_.is_object(channels)) {
      const std::size_t fixed = m.size();
      in_.entries(channels, [&](std::string_view name, V value) {
        if (!in_.is_null(value)) m.push_back({name, value});
      });
      const std::size_t added = json::sort_last_wins(std::span(m).subspan(fixed), &Member<V>::key);
      m.resize(fixed + added);
      merge_channels(m, fixed);
    }
    return {};
  }

  Result<void> action_values(const Sources& s, std::span<V, kActionMessage.size()> values) {
    return fill(kActionMessage, s, values);
  }

  // The values of a guard message; s.latency_guards is the record's.
  Result<void> guard_values(Sources& s, V guard, std::span<V, kGuardMessage.size()> values) {
    if (!in_.is_string(in_.find(guard, Key::kGuardName))) return fail("Missing guard_name");
    if (!in_.is_object(s.latency_guards)) return fail("Missing latency_guards");
    s.guard = guard;
    return fill(kGuardMessage, s, values);
  }

  Result<void> latency_values(Sources& s, std::span<V, kLatencyMessage.size()> values) {
    s.stages = in_.find(s.record, Key::kLatencyStages);
    if (!in_.is_object(s.stages)) return fail("Missing latency_stages");
    s.layers = in_.find(s.record, Key::kLatencyLayers);
    if (!in_.is_object(s.layers)) return fail("Missing latency_layers");
    return fill(kLatencyMessage, s, values);
  }

  // All nine topics into `out` (cleared first), or the error of the first
  // step that fails, after which `out` holds nothing of use.
  Result<void> write_topics(V record, TopicTexts& out) {
    out.clear();
    Sources s = sources_of(record);
    if (!in_.cycle_number(s.cycle_id)) return fail("Missing or invalid cycle_id");
    if (!in_.number(s.timestamp)) return fail("Missing or invalid obs_timestamp");

    std::array<V, kCycleMessage.size()> cycle;
    if (auto r = cycle_values(s, cycle); !r) return r;
    if (auto r = write_message(kCycleMessage, cycle, kCycleKind, Topic::kCycle, out); !r) return r;
    Members& members = scratch();
    if (auto r = observation_members(s, members); !r) return r;
    if (auto r = write_message(members, kObservationKind, Topic::kObs, out); !r) return r;
    std::array<V, kActionMessage.size()> action;
    if (auto r = action_values(s, action); !r) return r;
    if (auto r = write_message(kActionMessage, action, kActionKind, Topic::kAction, out); !r) return r;

    // Every guard result is checked and built, in order, before any is
    // written; those of layers outside 0-4 are published nowhere.
    const V guard_results = in_.find(record, Key::kGuardResults);
    if (!in_.is_array(guard_results)) return fail("Missing or invalid guard_results");
    s.latency_guards = in_.find(record, Key::kLatencyGuards);
    std::vector<V>& guards = guard_scratch();
    std::vector<std::int64_t>& layers = layer_scratch();
    guards.clear();
    layers.clear();
    Result<void> built;
    in_.items(guard_results, [&](V guard) {
      const auto layer = in_.layer_number(in_.find(guard, Key::kLayer));
      if (!layer) {
        built = fail("Missing or invalid guard layer");
        return false;
      }
      layers.push_back(*layer);
      guards.resize(guards.size() + kGuardMessage.size());
      built = guard_values(s, guard, std::span<V, kGuardMessage.size()>(guards.end() - kGuardMessage.size(),
                                                                          kGuardMessage.size()));
      return built.has_value();
    });
    if (!built) return built;
    for (std::size_t g = 0; g < layers.size(); ++g) {
      if (layers[g] < 0 || layers[g] >= kLayers) continue;
      const auto layer = static_cast<std::size_t>(layers[g]);
      const std::span<const V> values(guards.data() + g * kGuardMessage.size(), kGuardMessage.size());
      const auto topic = static_cast<Topic>(static_cast<std::size_t>(Topic::kL0) + layer);
      if (auto r = write_message(kGuardMessage, values, kGuardKind, topic, out); !r) return r;
      ++out.layer_counts[layer];
    }

    std::array<V, kLatencyMessage.size()> latency;
    if (auto r = latency_values(s, latency); !r) return r;
    return write_message(kLatencyMessage, latency, kLatencyKind, Topic::kLatency, out);
  }

 private:
  V look_up(const Slot& slot, const Sources& s) {
    switch (slot.source) {
      case Source::kCycleId: return s.cycle_id;
      case Source::kTimestamp: return s.timestamp;
      case Source::kRecord: return in_.find(s.record, slot.key);
      case Source::kStageLatencies: return in_.find(s.stages, slot.key);
      case Source::kLayerLatencies: return in_.find(s.layers, slot.key);
      case Source::kGuard: return in_.find(s.guard, slot.key);
      case Source::kGuardLatency: return in_.find_named(s.latency_guards, in_.find(s.guard, Key::kGuardName));
    }
    return V{};
  }

  // Looks every source up; fails with the first absent required one, in
  // their order of look-up. One copy for every message (no template on the
  // size): the code a cycle runs through stays small.
  [[gnu::noinline]] Result<void> fill(std::span<const Slot> layout, const Sources& s, std::span<V> values) {
    const Slot* missing = nullptr;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const Slot& slot = layout[i];
      V value = look_up(slot, s);
      if (value == V{}) {
        if (slot.required != 0 && (missing == nullptr || slot.required < missing->required)) missing = &slot;
      } else if (slot.fallback == Default::kOmitNull && in_.is_null(value)) {
        value = V{};
      }
      values[i] = value;
    }
    if (missing == nullptr) return {};
    const bool guard_layer = missing->source == Source::kGuard && missing->key == Key::kLayer;
    return fail(str_cat("Missing ", guard_layer ? "guard layer" : kKeyNames[static_cast<std::size_t>(missing->key)]));
  }

  // The fixed keys m[0, fixed) and the channels after them, both ascending
  // and each unique, merged into one ascending list; a channel replaces the
  // fixed key of its name.
  static void merge_channels(Members& m, std::size_t fixed) {
    for (std::size_t c = fixed; c < m.size(); ++c) {
      const Member<V> channel = m[c];
      std::size_t at = 0;
      while (at < c && json::key_less(m[at].key, channel.key)) ++at;
      if (at < c && m[at].key == channel.key) {
        m[at].value = channel.value;
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(c));
        --c;
      } else {
        for (std::size_t k = c; k > at; --k) m[k] = m[k - 1];
        m[at] = channel;
      }
    }
  }

  Result<void> write_value(V value, const MessageKind& kind, std::string& text) {
    if (auto written = in_.write(value, text); !written)
      return fail(str_cat(kind.write_failure, written.error().message));
    return {};
  }

  Result<void> end_message(std::size_t begin, const MessageKind& kind, Topic topic, TopicTexts& out) {
    std::string& text = out.text;
    text.push_back('}');
    if (auto fault = utf8::first_fault(std::string_view(text).substr(begin)))
      return fail(str_cat(kind.utf8_failure, utf8::describe(*fault)));
    out.messages.push_back({begin, text.size(), topic});
    return {};
  }

  [[gnu::noinline]] Result<void> write_message(std::span<const Slot> layout, std::span<const V> values, const MessageKind& kind,
                             Topic topic, TopicTexts& out) {
    std::string& text = out.text;
    const std::size_t begin = text.size();
    text.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const Slot& slot = layout[i];
      const V value = values[i];
      if (value == V{} && (slot.fallback == Default::kOmit || slot.fallback == Default::kOmitNull)) continue;
      if (!first) text.push_back(',');
      first = false;
      text.append(slot.written);
      if (value != V{}) {
        if (auto r = write_value(value, kind, text); !r) return r;
      } else {
        text.append(kDefaultTexts[static_cast<std::size_t>(slot.fallback)]);
      }
    }
    return end_message(begin, kind, topic, out);
  }

  [[gnu::noinline]] Result<void> write_message(const Members& members, const MessageKind& kind, Topic topic, TopicTexts& out) {
    std::string& text = out.text;
    const std::size_t begin = text.size();
    text.push_back('{');
    bool first = true;
    for (const Member<V>& member : members) {
      if (!first) text.push_back(',');
      first = false;
      json::write_string(member.key, text);
      text.push_back(':');
      if (auto r = write_value(member.value, kind, text); !r) return r;
    }
    return end_message(begin, kind, topic, out);
  }

  // Room kept per thread from call to call, so that a loop's calls do not allocate.
  static Members& scratch() {
    thread_local Members members;
    return members;
  }
  static std::vector<V>& guard_scratch() {
    thread_local std::vector<V> values;
    return values;
  }
  static std::vector<std::int64_t>& layer_scratch() {
    thread_local std::vector<std::int64_t> layers;
    return layers;
  }

  In& in_;
};

}  // namespace kiv::serializer_bus
