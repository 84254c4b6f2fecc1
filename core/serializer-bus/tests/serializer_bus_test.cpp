#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kiv/serializer_bus/serializer_bus.h"
#include "kiv/serializer_bus/topic_writer.h"

namespace kiv::serializer_bus {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value u(std::uint64_t v) { return Value(v); }
Value i(std::int64_t v) { return Value(v); }
Value obj(std::initializer_list<std::pair<const char*, Value>> items) {
  Object o;
  for (const auto& [k, v] : items) o.set(k, v);
  return Value(std::move(o));
}
Value arr(std::initializer_list<Value> items) { return Value(Array(items)); }

Value guard(const char* name, Value layer) {
  return obj({{"guard_name", Value(name)}, {"layer", std::move(layer)}, {"decision", u(1)},
              {"decision_name", Value("CLAMP")}, {"reason", Value("r")}, {"is_violation", Value(false)},
              {"is_clamp", Value(true)}, {"cycle_id", u(99)}, {"timestamp", Value(3.0)},
              {"latency_ms", Value(9.0)}});
}

// A record with every key the serializer reads, and some it ignores.
Value full_record() {
  Value g = guard("a", u(2));
  g.get_if<Object>()->set("metadata", obj({{"b", u(1)}, {"a", u(2)}}));
  return obj({
      {"cycle_id", u(7)},
      {"obs_timestamp", Value(1700000000.25)},
      {"latency_stages", obj({{"source", Value(1.5)}, {"policy", Value(2.0)}, {"guards", Value(0.25)},
                              {"sink", u(1)}, {"total", Value(5.0)}, {"extra", Value(9.0)}})},
      {"active_boundaries", arr({Value("table")})},
      {"has_violation", Value(false)},
      {"has_clamp", Value(true)},
      {"violated_layer_mask", u(0)},
      {"clamped_layer_mask", u(4)},
      {"obs_joint_positions", arr({Value(0.1), Value(-0.2)})},
      {"obs_channels", obj({{"gripper", arr({Value(0.5)})}, {"empty", Value()}})},
      {"action_positions", arr({Value(1.0), Value(2.0)})},
      {"was_clamped", Value(true)},
      {"guard_results", arr({g, guard("b", u(0))})},
      {"latency_guards", obj({{"a", Value(0.25)}})},
      {"latency_layers", obj({{"L0", Value(0.5)}, {"L2", Value(1.25)}, {"L9", Value(2.0)}})},
      {"active_cameras", arr({Value("wrist")})},
      {"image_data", arr({})},
  });
}

Object& fields(Value& record) { return *record.get_if<Object>(); }
Value& guard_at(Value& record, std::size_t n) { return (*fields(record).find("guard_results")->get_if<Array>())[n]; }
void erase(Value& value, std::string_view key) {
  Object kept;
  for (const auto& [k, v] : value.get_if<Object>()->entries())
    if (k != key) kept.set(k, v);
  value = Value(std::move(kept));
}

const std::string& one(const SerializerBus::Topics& topics, const std::string& topic) {
  return std::get<std::string>(topics.at(topic));
}
const std::vector<std::string>& many(const SerializerBus::Topics& topics, const std::string& topic) {
  return std::get<std::vector<std::string>>(topics.at(topic));
}

TEST(SerializerBus, WritesTheNineTopics) {
  auto topics = SerializerBus{}.serialize_cycle(full_record());
  ASSERT_TRUE(topics.has_value()) << topics.error().message;
  EXPECT_EQ(topics->size(), 9u);
  EXPECT_EQ(one(*topics, "/kiv/cycle"),
            R"({"active_boundaries":["table"],"active_context":"normal","active_task":null,)"
            R"("clamped_layer_mask":4,"config_version":0,"context_event":null,"context_severity":0,)"
            R"("cycle_id":7,"guards_ms":0.25,"has_clamp":true,"has_violation":false,"policy_ms":2.0,)"
            R"("sink_ms":1,"source_ms":1.5,"timestamp":1700000000.25,"total_ms":5.0,"violated_layer_mask":0})");
  EXPECT_EQ(one(*topics, "/kiv/obs"),
            R"({"cycle_id":7,"gripper":[0.5],"joint_positions":[0.1,-0.2],"timestamp":1700000000.25})");
  EXPECT_EQ(one(*topics, "/kiv/action"),
            R"({"cycle_id":7,"fallback_triggered":null,"target_positions":[1.0,2.0],)"
            R"("timestamp":1700000000.25,"was_clamped":true})");
  EXPECT_EQ(many(*topics, "/kiv/L2"),
            std::vector<std::string>{
                R"({"cycle_id":7,"decision":1,"decision_name":"CLAMP","event_class":null,"fault_source":null,)"
                R"("guard_name":"a","is_clamp":true,"is_violation":false,"latency_ms":0.25,"layer":2,)"
                R"("metadata":{"a":2,"b":1},"reason":"r","timestamp":1700000000.25})"});
  EXPECT_EQ(many(*topics, "/kiv/L0"),
            std::vector<std::string>{
                R"({"cycle_id":7,"decision":1,"decision_name":"CLAMP","event_class":null,"fault_source":null,)"
                R"("guard_name":"b","is_clamp":true,"is_violation":false,"latency_ms":null,"layer":0,)"
                R"("metadata":{},"reason":"r","timestamp":1700000000.25})"});
  for (const char* empty : {"/kiv/L1", "/kiv/L3", "/kiv/L4"}) EXPECT_TRUE(many(*topics, empty).empty());
  EXPECT_EQ(one(*topics, "/kiv/latency"),
            R"({"L0_ms":0.5,"L2_ms":1.25,"cycle_id":7,"guards_ms":0.25,"policy_ms":2.0,"sink_ms":1,)"
            R"("source_ms":1.5,"timestamp":1700000000.25,"total_ms":5.0})");
}

TEST(SerializerBus, GroupsGuardResultsByLayerInArrayOrder) {
  Value record = full_record();
  fields(record).set("guard_results", arr({guard("a", u(2)), guard("b", i(-1)), guard("c", u(2)),
                                           guard("d", u(0)), guard("e", u(7)),
                                           guard("f", i(std::numeric_limits<std::int64_t>::min()))}));
  auto topics = SerializerBus{}.serialize_cycle(record);
  ASSERT_TRUE(topics.has_value()) << topics.error().message;
  auto names = [&](const char* topic) {
    std::string joined;
    for (const std::string& m : many(*topics, topic)) joined += m.substr(m.find("\"guard_name\":") + 14, 1);
    return joined;
  };
  EXPECT_EQ(names("/kiv/L2"), "ac");
  EXPECT_EQ(names("/kiv/L0"), "d");
  EXPECT_EQ(names("/kiv/L1") + names("/kiv/L3") + names("/kiv/L4"), "");
}

TEST(SerializerBus, WritesTheMessagesBackToBackInGuardResultOrder) {
  Value record = full_record();
  fields(record).set("guard_results", arr({guard("a", u(2)), guard("b", u(7)), guard("c", u(0)), guard("d", u(2))}));
  const auto topics = SerializerBus{}.serialize_cycle(record);
  ASSERT_TRUE(topics.has_value()) << topics.error().message;
  TopicTexts texts;
  texts.text = "left from before";
  for (int call = 0; call < 2; ++call) {  // a second call reuses the room
    ASSERT_TRUE(SerializerBus{}.serialize_cycle(record, texts).has_value());
    std::vector<Topic> order;
    for (const auto& m : texts.messages) order.push_back(m.topic);
    EXPECT_EQ(order, (std::vector<Topic>{Topic::kCycle, Topic::kObs, Topic::kAction, Topic::kL2, Topic::kL0,
                                         Topic::kL2, Topic::kLatency}));
    EXPECT_EQ(texts.layer_counts, (std::array<std::size_t, 5>{1, 0, 2, 0, 0}));
    EXPECT_EQ(texts.message(texts.messages[0]), one(*topics, "/kiv/cycle"));
    EXPECT_EQ(texts.message(texts.messages[4]), many(*topics, "/kiv/L0")[0]);
    EXPECT_EQ(texts.message(texts.messages[5]), many(*topics, "/kiv/L2")[1]);
    EXPECT_EQ(texts.message(texts.messages[6]), one(*topics, "/kiv/latency"));
    EXPECT_EQ(texts.messages.back().end, texts.text.size());
  }
}

struct Case {
  const char* name;
  std::function<void(Value&)> change;
  const char* topic;     // for a success: the topic whose (first) message is checked
  const char* expected;  // the error text, or a text the message must contain
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SerializerBusError : public testing::TestWithParam<Case> {};

TEST_P(SerializerBusError, ReportsTheFirstFailure) {
  Value record = full_record();
  GetParam().change(record);
  auto topics = SerializerBus{}.serialize_cycle(record);
  ASSERT_FALSE(topics.has_value());
  EXPECT_EQ(topics.error().message, GetParam().expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kNonFinite = "a non-finite number cannot be written as JSON";

INSTANTIATE_TEST_SUITE_P(
    Cases, SerializerBusError,
    testing::Values(
        Case{"not_an_object", [](Value& r) { r = arr({full_record()}); }, nullptr, "Missing or invalid cycle_id"},
        Case{"cycle_id_missing", [](Value& r) { erase(r, "cycle_id"); }, nullptr, "Missing or invalid cycle_id"},
        Case{"cycle_id_negative", [](Value& r) { fields(r).set("cycle_id", i(-1)); }, nullptr,
             "Missing or invalid cycle_id"},
        Case{"cycle_id_float", [](Value& r) { fields(r).set("cycle_id", Value(7.0)); }, nullptr,
             "Missing or invalid cycle_id"},
        Case{"cycle_id_bool", [](Value& r) { fields(r).set("cycle_id", Value(true)); }, nullptr,
             "Missing or invalid cycle_id"},
        Case{"cycle_id_text", [](Value& r) { fields(r).set("cycle_id", Value("7")); }, nullptr,
             "Missing or invalid cycle_id"},
        Case{"timestamp_missing_before_cycle_message",
             [](Value& r) {
               erase(r, "obs_timestamp");
               erase(r, "latency_stages");
             },
             nullptr, "Missing or invalid obs_timestamp"},
        Case{"timestamp_null", [](Value& r) { fields(r).set("obs_timestamp", Value()); }, nullptr,
             "Missing or invalid obs_timestamp"},
        Case{"stages_first",
             [](Value& r) {
               fields(r).set("latency_stages", arr({}));
               erase(r, "active_boundaries");
             },
             nullptr, "Missing latency_stages"},
        Case{"cycle_keys_in_order",
             [](Value& r) {
               erase(r, "clamped_layer_mask");
               erase(r, "has_clamp");
               erase(r, "active_boundaries");
             },
             nullptr, "Missing active_boundaries"},
        Case{"has_violation", [](Value& r) { erase(r, "has_violation"); erase(r, "has_clamp"); }, nullptr,
             "Missing has_violation"},
        Case{"has_clamp", [](Value& r) { erase(r, "has_clamp"); erase(r, "violated_layer_mask"); }, nullptr,
             "Missing has_clamp"},
        Case{"violated_mask", [](Value& r) { erase(r, "violated_layer_mask"); erase(r, "clamped_layer_mask"); },
             nullptr, "Missing violated_layer_mask"},
        Case{"clamped_mask", [](Value& r) { erase(r, "clamped_layer_mask"); }, nullptr,
             "Missing clamped_layer_mask"},
        Case{"obs_before_action_and_layers",
             [](Value& r) {
               erase(r, "obs_joint_positions");
               erase(r, "action_positions");
               erase(r, "guard_results");
             },
             nullptr, "Missing obs_joint_positions"},
        Case{"action_positions_first", [](Value& r) { erase(r, "action_positions"); erase(r, "was_clamped"); },
             nullptr, "Missing action_positions"},
        Case{"was_clamped_before_layers", [](Value& r) { erase(r, "was_clamped"); erase(r, "latency_layers"); },
             nullptr, "Missing was_clamped"},
        Case{"guard_results_object", [](Value& r) { fields(r).set("guard_results", obj({})); }, nullptr,
             "Missing or invalid guard_results"},
        Case{"layer_float", [](Value& r) { fields(guard_at(r, 1)).set("layer", Value(2.0)); }, nullptr,
             "Missing or invalid guard layer"},
        Case{"layer_text", [](Value& r) { fields(guard_at(r, 1)).set("layer", Value("2")); }, nullptr,
             "Missing or invalid guard layer"},
        Case{"layer_bool", [](Value& r) { fields(guard_at(r, 1)).set("layer", Value(true)); }, nullptr,
             "Missing or invalid guard layer"},
        Case{"layer_beyond_signed",
             [](Value& r) { fields(guard_at(r, 1)).set("layer", u(std::uint64_t{1} << 63)); }, nullptr,
             "Missing or invalid guard layer"},
        Case{"layer_missing", [](Value& r) { erase(guard_at(r, 0), "layer"); }, nullptr,
             "Missing or invalid guard layer"},
        Case{"guard_not_object", [](Value& r) { guard_at(r, 0) = Value(2.0); }, nullptr,
             "Missing or invalid guard layer"},
        Case{"guard_name_not_text", [](Value& r) { fields(guard_at(r, 0)).set("guard_name", u(1)); }, nullptr,
             "Missing guard_name"},
        Case{"latency_guards_missing", [](Value& r) { erase(r, "latency_guards"); }, nullptr,
             "Missing latency_guards"},
        Case{"guard_keys_in_order",
             [](Value& r) {
               erase(guard_at(r, 0), "is_clamp");
               erase(guard_at(r, 0), "decision");
             },
             nullptr, "Missing decision"},
        Case{"decision_name", [](Value& r) { erase(guard_at(r, 0), "decision_name"); erase(guard_at(r, 0), "reason"); },
             nullptr, "Missing decision_name"},
        Case{"reason", [](Value& r) { erase(guard_at(r, 0), "reason"); erase(guard_at(r, 0), "is_violation"); },
             nullptr, "Missing reason"},
        Case{"is_violation", [](Value& r) { erase(guard_at(r, 0), "is_violation"); erase(guard_at(r, 0), "is_clamp"); },
             nullptr, "Missing is_violation"},
        Case{"is_clamp", [](Value& r) { erase(guard_at(r, 0), "is_clamp"); }, nullptr, "Missing is_clamp"},
        Case{"first_failing_guard_wins",
             [](Value& r) {
               erase(guard_at(r, 0), "reason");
               fields(guard_at(r, 1)).set("layer", Value());
             },
             nullptr, "Missing reason"},
        Case{"guards_built_before_written",
             [](Value& r) {
               fields(guard_at(r, 0)).set("metadata", Value(kNaN));
               erase(guard_at(r, 1), "decision");
             },
             nullptr, "Missing decision"},
        Case{"latency_layers_list", [](Value& r) { fields(r).set("latency_layers", arr({})); }, nullptr,
             "Missing latency_layers"},
        Case{"cycle_write", [](Value& r) { fields(r).set("active_task", arr({Value(kNaN)})); }, nullptr,
             "Failed to serialize cycle message: a non-finite number cannot be written as JSON"},
        Case{"obs_write", [](Value& r) { fields(r).set("obs_channels", obj({{"x", Value(-INFINITY)}})); }, nullptr,
             "Failed to serialize observation message: a non-finite number cannot be written as JSON"},
        Case{"action_write", [](Value& r) { fields(r).set("validated_positions", Value(kNaN)); }, nullptr,
             "Failed to serialize action message: a non-finite number cannot be written as JSON"},
        Case{"guard_write", [](Value& r) { fields(guard_at(r, 1)).set("reason", Value(kNaN)); }, nullptr,
             "Failed to serialize guard message: a non-finite number cannot be written as JSON"},
        Case{"latency_write", [](Value& r) { fields(r).set("latency_layers", obj({{"L4", Value(kNaN)}})); }, nullptr,
             "Failed to serialize latency message: a non-finite number cannot be written as JSON"},
        Case{"cycle_utf8", [](Value& r) { fields(r).set("active_task", Value("ab\xff")); }, nullptr,
             "Invalid UTF-8 in cycle message: invalid start byte at offset 74"},
        Case{"obs_utf8", [](Value& r) { fields(r).set("obs_channels", obj({{"\xc3", u(1)}})); }, nullptr,
             "Invalid UTF-8 in obs message: invalid continuation byte at offset 71"},
        Case{"action_utf8", [](Value& r) { fields(r).set("was_clamped", Value("\xe0\x80\x80")); }, nullptr,
             "Invalid UTF-8 in action message: invalid continuation byte at offset 111"},
        Case{"guard_utf8", [](Value& r) { fields(guard_at(r, 0)).set("reason", Value("\xed\xa0\x80")); }, nullptr,
             "Invalid UTF-8: invalid continuation byte at offset 208"},
        Case{"latency_utf8", [](Value& r) { fields(r).set("latency_layers", obj({{"L1", Value("\xf4\x90\x80\x80")}})); },
             nullptr, "Invalid UTF-8 in latency message: invalid continuation byte at offset 11"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class SerializerBusCopy : public testing::TestWithParam<Case> {};

TEST_P(SerializerBusCopy, CopiesOrDefaults) {
  Value record = full_record();
  GetParam().change(record);
  auto topics = SerializerBus{}.serialize_cycle(record);
  ASSERT_TRUE(topics.has_value()) << topics.error().message;
  const auto& content = topics->at(GetParam().topic);
  const std::string& text = std::holds_alternative<std::string>(content)
                                ? std::get<std::string>(content)
                                : std::get<std::vector<std::string>>(content).at(0);
  EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerializerBusCopy,
    testing::Values(
        Case{"signed_cycle_id", [](Value& r) { fields(r).set("cycle_id", i(5)); }, "/kiv/latency", R"("cycle_id":5,)"},
        Case{"integer_timestamp", [](Value& r) { fields(r).set("obs_timestamp", i(-2)); }, "/kiv/obs",
             R"("timestamp":-2})"},
        Case{"context_null_stays_null", [](Value& r) { fields(r).set("active_context", Value()); }, "/kiv/cycle",
             R"("active_context":null,)"},
        Case{"optional_cycle_keys_copied",
             [](Value& r) {
               fields(r).set("config_version", Value("v9"));
               fields(r).set("context_severity", Value(2.5));
               fields(r).set("context_event", obj({{"k", Value()}}));
               fields(r).set("active_task", Value("t\xc3\xa9\t"));
             },
             "/kiv/cycle",
             "\"active_task\":\"t\xc3\xa9\\t\",\"clamped_layer_mask\":4,\"config_version\":\"v9\","
             "\"context_event\":{\"k\":null},\"context_severity\":2.5,"},
        Case{"stages_default_to_zero", [](Value& r) { fields(r).set("latency_stages", obj({{"total", Value()}})); },
             "/kiv/cycle", R"("guards_ms":0.0,"has_clamp":true,"has_violation":false,"policy_ms":0.0,"sink_ms":0.0,"source_ms":0.0,"timestamp":1700000000.25,"total_ms":null,)"},
        Case{"latency_stages_default", [](Value& r) { fields(r).set("latency_stages", obj({})); }, "/kiv/latency",
             R"("cycle_id":7,"guards_ms":0.0,"policy_ms":0.0,"sink_ms":0.0,"source_ms":0.0,"timestamp":1700000000.25,"total_ms":0.0})"},
        Case{"channel_replaces_fixed_key",
             [](Value& r) { fields(r).set("obs_channels", obj({{"cycle_id", u(99)}, {"timestamp", Value()}})); },
             "/kiv/obs", R"({"cycle_id":99,"joint_positions":[0.1,-0.2],"timestamp":1700000000.25})"},
        Case{"channels_not_object", [](Value& r) { fields(r).set("obs_channels", arr({Value("x")})); }, "/kiv/obs",
             R"({"cycle_id":7,"joint_positions":[0.1,-0.2],"timestamp":1700000000.25})"},
        Case{"action_optionals",
             [](Value& r) {
               fields(r).set("action_velocities", arr({Value(0.5)}));
               fields(r).set("validated_positions", Value());
               fields(r).set("validated_velocities", Value(false));
               fields(r).set("fallback_triggered", Value("hold"));
             },
             "/kiv/action",
             R"({"cycle_id":7,"fallback_triggered":"hold","target_positions":[1.0,2.0],"target_velocities":[0.5],)"
             R"("timestamp":1700000000.25,"validated_velocities":false,"was_clamped":true})"},
        Case{"layers_exact_names",
             [](Value& r) { fields(r).set("latency_layers", obj({{"l1", u(1)}, {"L4", Value()}, {"L1", u(3)}})); },
             "/kiv/latency", R"({"L1_ms":3,"L4_ms":null,"cycle_id":7,)"},
        Case{"no_guards_no_latency_guards",
             [](Value& r) {
               fields(r).set("guard_results", arr({}));
               erase(r, "latency_guards");
             },
             "/kiv/latency", R"("cycle_id":7,)"},
        Case{"guard_optionals_copied",
             [](Value& r) {
               fields(guard_at(r, 0)).set("metadata", Value());
               fields(guard_at(r, 0)).set("event_class", Value("limit"));
               fields(guard_at(r, 0)).set("fault_source", u(3));
               fields(guard_at(r, 0)).set("layer", i(2));
             },
             "/kiv/L2", R"("event_class":"limit","fault_source":3,)"},
        Case{"guard_metadata_null", [](Value& r) { fields(guard_at(r, 0)).set("metadata", Value()); }, "/kiv/L2",
             R"("metadata":null,)"},
        Case{"nowhere_published_guard_not_written",
             [](Value& r) {
               fields(guard_at(r, 0)).set("layer", u(5));
               fields(guard_at(r, 0)).set("reason", Value(kNaN));
             },
             "/kiv/L0", R"("guard_name":"b")"},
        Case{"valid_utf8_kept", [](Value& r) { fields(r).set("active_task", Value("\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80\xe2\x82\xac\x7f")); },
             "/kiv/cycle", "\"active_task\":\"\xf4\x8f\xbf\xbf\xf0\x9f\x98\x80\xe2\x82\xac\x7f\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SerializerBus, BuildersReportKeysThatSerializeCycleTestsEarlier) {
  SerializerBus bus;
  Value record = full_record();
  erase(record, "cycle_id");
  for (auto result : {bus.build_cycle_message(record), bus.build_observation_message(record),
                      bus.build_action_message(record), bus.build_latency_message(record),
                      bus.build_guard_result_message(record, guard("g", u(0)))})
    EXPECT_EQ(result.error().message, "Missing cycle_id");
  record = full_record();
  erase(record, "obs_timestamp");
  EXPECT_EQ(bus.build_observation_message(record).error().message, "Missing obs_timestamp");
  Value g = guard("g", u(0));
  erase(g, "layer");
  EXPECT_EQ(bus.build_guard_result_message(full_record(), g).error().message, "Missing guard layer");
  EXPECT_EQ(bus.build_guard_result_message(full_record(), Value(1.0)).error().message, "Missing guard_name");
  EXPECT_EQ(bus.build_latency_message(arr({})).error().message, "Missing latency_stages");
}

}  // namespace
}  // namespace kiv::serializer_bus
