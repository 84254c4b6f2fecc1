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

// What a message key holds when its source is absent.
enum class Default : std::uint8_t { kNone, kNull, kFloatZero, kIntegerZero, kNormal, kEmptyObject };
inline constexpr std::array<std::string_view, 6> kDefaultTexts = {"", "null", "0.0", "0", "\"normal\"", "{}"};

// One member of a message: its key, and the value it copies from the record,
// or the default when that is absent.
template <class V>
struct Member {
  std::string_view key;
  V value;
  Default fallback = Default::kNone;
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

  explicit TopicWriter(In& in) : in_(in) {}

  // The cycle message's members, in written (ascending) order.
  Result<void> cycle_members(V record, Members& m) {
    const V stages = in_.find(record, Key::kLatencyStages);
    if (!in_.is_object(stages)) return fail("Missing latency_stages");
    Required required(in_, record);
    const V cycle_id = required(Key::kCycleId);
    const V timestamp = required(Key::kObsTimestamp);
    const V boundaries = required(Key::kActiveBoundaries);
    const V has_violation = required(Key::kHasViolation);
    const V has_clamp = required(Key::kHasClamp);
    const V violated_mask = required(Key::kViolatedLayerMask);
    const V clamped_mask = required(Key::kClampedLayerMask);
    if (!required.ok()) return required.error();
    m.assign({
        {"active_boundaries", boundaries},
        {"active_context", in_.find(record, Key::kActiveContext), Default::kNormal},
        {"active_task", in_.find(record, Key::kActiveTask), Default::kNull},
        {"clamped_layer_mask", clamped_mask},
        {"config_version", in_.find(record, Key::kConfigVersion), Default::kIntegerZero},
        {"context_event", in_.find(record, Key::kContextEvent), Default::kNull},
        {"context_severity", in_.find(record, Key::kContextSeverity), Default::kIntegerZero},
        {"cycle_id", cycle_id},
        {"guards_ms", in_.find(stages, Key::kGuards), Default::kFloatZero},
        {"has_clamp", has_clamp},
        {"has_violation", has_violation},
        {"policy_ms", in_.find(stages, Key::kPolicy), Default::kFloatZero},
        {"sink_ms", in_.find(stages, Key::kSink), Default::kFloatZero},
        {"source_ms", in_.find(stages, Key::kSource), Default::kFloatZero},
        {"timestamp", timestamp},
        {"total_ms", in_.find(stages, Key::kTotal), Default::kFloatZero},
        {"violated_layer_mask", violated_mask},
    });
    return {};
  }

  Result<void> observation_members(V record, Members& m) {
    Required required(in_, record);
    const V cycle_id = required(Key::kCycleId);
    const V timestamp = required(Key::kObsTimestamp);
    const V joints = required(Key::kObsJointPositions);
    if (!required.ok()) return required.error();
    m.assign({{"cycle_id", cycle_id}, {"joint_positions", joints}, {"timestamp", timestamp}});
    // Channels join at the top level; a channel named like a fixed key replaces it.
    if (const V channels = in_.find(record, Key::kObsChannels); in_.is_object(channels)) {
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

  Result<void> action_members(V record, Members& m) {
    Required required(in_, record);
    const V cycle_id = required(Key::kCycleId);
    const V timestamp = required(Key::kObsTimestamp);
    const V positions = required(Key::kActionPositions);
    const V was_clamped = required(Key::kWasClamped);
    if (!required.ok()) return required.error();
    m.clear();
    // Velocities and validated values appear only when present and not null.
    auto add_present = [&](std::string_view key, Key source) {
      const V value = in_.find(record, source);
      if (value != V{} && !in_.is_null(value)) m.push_back({key, value});
    };
    m.push_back({"cycle_id", cycle_id});
    m.push_back({"fallback_triggered", in_.find(record, Key::kFallbackTriggered), Default::kNull});
    m.push_back({"target_positions", positions});
    add_present("target_velocities", Key::kActionVelocities);
    m.push_back({"timestamp", timestamp});
    add_present("validated_positions", Key::kValidatedPositions);
    add_present("validated_velocities", Key::kValidatedVelocities);
    m.push_back({"was_clamped", was_clamped});
    return {};
  }

  // A guard message's thirteen members, appended to `m`. The record's keys
  // that every guard message reads are looked up once per record.
  struct GuardContext {
    V cycle_id;
    V timestamp;
    V latency_guards;
  };
  GuardContext guard_context(V record) {
    return {in_.find(record, Key::kCycleId), in_.find(record, Key::kObsTimestamp),
            in_.find(record, Key::kLatencyGuards)};
  }

  Result<void> guard_members(const GuardContext& record, V guard, Members& m) {
    const V guard_name = in_.find(guard, Key::kGuardName);
    if (!in_.is_string(guard_name)) return fail("Missing guard_name");
    if (!in_.is_object(record.latency_guards)) return fail("Missing latency_guards");
    std::string_view missing;
    auto need = [&](V value, std::string_view name) {
      if (value == V{} && missing.empty()) missing = name;
      return value;
    };
    const V cycle_id = need(record.cycle_id, "cycle_id");
    const V timestamp = need(record.timestamp, "obs_timestamp");
    const V layer = need(in_.find(guard, Key::kLayer), "guard layer");
    const V decision = need(in_.find(guard, Key::kDecision), "decision");
    const V decision_name = need(in_.find(guard, Key::kDecisionName), "decision_name");
    const V reason = need(in_.find(guard, Key::kReason), "reason");
    const V is_violation = need(in_.find(guard, Key::kIsViolation), "is_violation");
    const V is_clamp = need(in_.find(guard, Key::kIsClamp), "is_clamp");
    if (!missing.empty()) return fail(str_cat("Missing ", missing));
    const Member<V> members[] = {
        {"cycle_id", cycle_id},
        {"decision", decision},
        {"decision_name", decision_name},
        {"event_class", in_.find(guard, Key::kEventClass), Default::kNull},
        {"fault_source", in_.find(guard, Key::kFaultSource), Default::kNull},
        {"guard_name", guard_name},
        {"is_clamp", is_clamp},
        {"is_violation", is_violation},
        {"latency_ms", in_.find_named(record.latency_guards, guard_name), Default::kNull},
        {"layer", layer},
        {"metadata", in_.find(guard, Key::kMetadata), Default::kEmptyObject},
        {"reason", reason},
        {"timestamp", timestamp},
    };
    m.insert(m.end(), std::begin(members), std::end(members));
    return {};
  }
  static constexpr std::size_t kGuardMembers = 13;

  Result<void> latency_members(V record, Members& m) {
    const V stages = in_.find(record, Key::kLatencyStages);
    if (!in_.is_object(stages)) return fail("Missing latency_stages");
    const V layers = in_.find(record, Key::kLatencyLayers);
    if (!in_.is_object(layers)) return fail("Missing latency_layers");
    Required required(in_, record);
    const V cycle_id = required(Key::kCycleId);
    const V timestamp = required(Key::kObsTimestamp);
    if (!required.ok()) return required.error();
    static constexpr std::string_view kLayerKeys[] = {"L0_ms", "L1_ms", "L2_ms", "L3_ms", "L4_ms"};
    static constexpr Key kLayerNames[] = {Key::kL0, Key::kL1, Key::kL2, Key::kL3, Key::kL4};
    m.clear();
    // "L0_ms".."L4_ms" sort before the lower-case keys.
    for (int n = 0; n < kLayers; ++n) {
      if (const V value = in_.find(layers, kLayerNames[n]); value != V{}) m.push_back({kLayerKeys[n], value});
    }
    m.push_back({"cycle_id", cycle_id});
    m.push_back({"guards_ms", in_.find(stages, Key::kGuards), Default::kFloatZero});
    m.push_back({"policy_ms", in_.find(stages, Key::kPolicy), Default::kFloatZero});
    m.push_back({"sink_ms", in_.find(stages, Key::kSink), Default::kFloatZero});
    m.push_back({"source_ms", in_.find(stages, Key::kSource), Default::kFloatZero});
    m.push_back({"timestamp", timestamp});
    m.push_back({"total_ms", in_.find(stages, Key::kTotal), Default::kFloatZero});
    return {};
  }

  // All nine topics into `out` (cleared first), or the error of the first
  // step that fails, after which `out` holds nothing of use.
  Result<void> write_topics(V record, TopicTexts& out) {
    out.clear();
    if (!in_.cycle_number(record_key(record, Key::kCycleId))) return fail("Missing or invalid cycle_id");
    if (!in_.number(record_key(record, Key::kObsTimestamp))) return fail("Missing or invalid obs_timestamp");

    Members& m = scratch();
    if (auto r = cycle_members(record, m); !r) return r;
    if (auto r = write_message(m, kCycleKind, Topic::kCycle, out); !r) return r;
    if (auto r = observation_members(record, m); !r) return r;
    if (auto r = write_message(m, kObservationKind, Topic::kObs, out); !r) return r;
    if (auto r = action_members(record, m); !r) return r;
    if (auto r = write_message(m, kActionKind, Topic::kAction, out); !r) return r;

    // Every guard result is checked and built, in order, before any is
    // written; those of layers outside 0-4 are published nowhere.
    const V guard_results = in_.find(record, Key::kGuardResults);
    if (!in_.is_array(guard_results)) return fail("Missing or invalid guard_results");
    const GuardContext context = guard_context(record);
    m.clear();
    std::vector<std::int64_t>& layers = layer_scratch();
    layers.clear();
    Result<void> built;
    in_.items(guard_results, [&](V guard) {
      const auto layer = in_.layer_number(in_.find(guard, Key::kLayer));
      if (!layer) {
        built = fail("Missing or invalid guard layer");
        return false;
      }
      built = guard_members(context, guard, m);
      layers.push_back(*layer);
      return built.has_value();
    });
    if (!built) return built;
    for (std::size_t g = 0; g < layers.size(); ++g) {
      if (layers[g] < 0 || layers[g] >= kLayers) continue;
      const auto layer = static_cast<std::size_t>(layers[g]);
      const std::span<const Member<V>> members(m.data() + g * kGuardMembers, kGuardMembers);
      if (auto r = write_message(members, kGuardKind, static_cast<Topic>(int(Topic::kL0) + int(layer)), out); !r)
        return r;
      ++out.layer_counts[layer];
    }

    if (auto r = latency_members(record, m); !r) return r;
    return write_message(m, kLatencyKind, Topic::kLatency, out);
  }

 private:
  // Looks required keys up one after another; the first absent one is
  // remembered and reported as "Missing <name>", later look-ups are skipped.
  class Required {
   public:
    Required(In& in, V source) : in_(in), source_(source) {}
    V operator()(Key key) {
      if (!missing_.empty()) return V{};
      const V value = in_.find(source_, key);
      if (value == V{}) missing_ = kKeyNames[static_cast<std::size_t>(key)];
      return value;
    }
    bool ok() const { return missing_.empty(); }
    std::unexpected<Error> error() const { return fail(str_cat("Missing ", missing_)); }

   private:
    In& in_;
    V source_;
    std::string_view missing_;
  };

  V record_key(V record, Key key) { return in_.find(record, key); }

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

  Result<void> write_message(std::span<const Member<V>> members, const MessageKind& kind, Topic topic,
                             TopicTexts& out) {
    std::string& text = out.text;
    const std::size_t begin = text.size();
    text.push_back('{');
    bool first = true;
    for (const Member<V>& member : members) {
      if (!first) text.push_back(',');
      first = false;
      json::write_string(member.key, text);
      text.push_back(':');
      if (member.value != V{}) {
        if (auto written = in_.write(member.value, text); !written)
          return fail(str_cat(kind.write_failure, written.error().message));
      } else {
        text.append(kDefaultTexts[static_cast<std::size_t>(member.fallback)]);
      }
    }
    text.push_back('}');
    if (auto fault = utf8::first_fault(std::string_view(text).substr(begin)))
      return fail(str_cat(kind.utf8_failure, utf8::describe(*fault)));
    out.messages.push_back({begin, text.size(), topic});
    return {};
  }

  // Room kept per thread from call to call, so that a loop's calls do not allocate.
  static Members& scratch() {
    thread_local Members members;
    return members;
  }
  static std::vector<std::int64_t>& layer_scratch() {
    thread_local std::vector<std::int64_t> layers;
    return layers;
  }

  In& in_;
};

}  // namespace kiv::serializer_bus
