#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <bit>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/readers.h"
#include "kiv/cycle_record/cycle_record.h"

namespace kiv::cycle_record {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The 16 required keys with the smallest values, in declared order.
Fields minimal_fields() {
  return {{"cycle_id", "1"},          {"obs_timestamp", "2.5"},  {"has_violation", "false"},
          {"has_clamp", "false"},     {"violated_layer_mask", "0"}, {"clamped_layer_mask", "0"},
          {"active_boundaries", "[]"}, {"obs_joint_positions", "[]"}, {"obs_channels", "{}"},
          {"action_positions", "[]"}, {"was_clamped", "false"},  {"guard_results", "[]"},
          {"latency_stages", "{}"},   {"latency_layers", "{}"},  {"latency_guards", "{}"},
          {"image_data", "[]"}};
}

std::string object_text(const Fields& fields) {
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// The minimal record with keys replaced (in place), added (at the end) or,
// with an empty value, removed.
std::string record_with(const Fields& changes) {
  Fields fields = minimal_fields();
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& f) { return f.first == key; });
    if (it == fields.end()) {
      fields.emplace_back(key, value);
    } else if (value.empty()) {
      fields.erase(it);
    } else {
      it->second = value;
    }
  }
  return object_text(fields);
}

const std::string kGuard =
    R"({"cycle_id":1,"timestamp":2.0,"guard_name":"g","layer":3,"decision":1,)"
    R"("decision_name":"CLAMP","reason":"r","is_violation":false,"is_clamp":true})";
const std::string kGuardWithAll =
    R"({"cycle_id":2,"timestamp":3,"guard_name":"h","event_class":"e","layer":4,"decision":2,)"
    R"("decision_name":"REJECT","reason":"x","latency_ms":7,"is_violation":true,"is_clamp":false,)"
    R"("fault_source":"f","metadata":{"b":1,"a":[-2,null],"a":0.5}})";
const std::string kImage =
    R"({"camera_name":"wrist","timestamp":1.5,"width":4,"height":2,"data":[1,2]})";

std::string wire(const Result<Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The record's message as the typed encoder writes it.
Bytes message_of(const CycleRecordData& record) {
  auto cycle = encode_cycle(record);
  EXPECT_TRUE(cycle.has_value());
  return cycle ? std::move(cycle->message) : Bytes();
}
std::string wire(const CycleRecordData& record) { return wire(Result<Bytes>(message_of(record))); }

// The paths of a text into an encoded record: nothing when a path declines
// (the fast ones may), else the encoded record or the error.
using Outcome = std::optional<Result<EncodedCycle>>;
struct Path {
  const char* name;
  Outcome (*run)(std::string_view text);
  bool fast;     // may decline, never refuses
  bool by_path;  // the dict road's reader: NaN taken, errors named by path
};

Outcome encoded(const Result<CycleRecordData>& record) {
  if (!record) return Result<EncodedCycle>(std::unexpected(record.error()));
  return encode_cycle(*record);
}

const Path kPaths[] = {
    {"read_fast",
     [](std::string_view t) -> Outcome {
       auto r = read_fast(t);
       return r ? encoded(std::move(*r)) : std::nullopt;
     },
     true, false},
    {"encode_fast",
     [](std::string_view t) -> Outcome {
       auto c = encode_fast(t);
       return c ? Outcome(std::move(*c)) : std::nullopt;
     },
     true, false},
    {"parse_cycle_record", [](std::string_view t) { return encoded(parse_cycle_record(t)); }, false, false},
    {"encode_cycle_text", [](std::string_view t) -> Outcome { return encode_cycle_text(t); }, false, false},
    {"encode_dumped_record", [](std::string_view t) -> Outcome { return encode_dumped_record(t); }, false, true},
};

// Every path holds to the exact reader: what it accepts, a path gives as
// the same bytes, id, time, image list and frames (a fast path may decline
// where the fast reader cannot tell: fast_reads false); what it refuses, a
// fast path declines and the others refuse with its error (the dict road's
// reader, whose words and NaN differ, is held to accepted texts only).
void expect_every_path(const std::string& text, const std::string& error, bool fast_reads = true) {
  SCOPED_TRACE(text.size() < 400 ? text : text.substr(0, 400) + "...");
  auto exact = read_exact(text);
  if (error.empty()) {
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
  } else {
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().message, error);
  }
  std::optional<EncodedCycle> reference;
  if (exact) reference = *encode_cycle(*exact);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    if (!exact && path.by_path) continue;
    Outcome got = path.run(text);
    if (!got) {
      EXPECT_TRUE(path.fast) << "declined";
      if (exact) {
        EXPECT_FALSE(fast_reads) << "declined a text the fast reader reads";
      }
      continue;
    }
    if (!exact) {
      EXPECT_FALSE(path.fast) << "a fast path took a refused text";
      ASSERT_FALSE(got->has_value()) << "took a refused text";
      EXPECT_EQ(got->error().message, error);
      continue;
    }
    ASSERT_TRUE(got->has_value()) << got->error().message;
    const EncodedCycle& cycle = **got;
    EXPECT_EQ(cycle.message, reference->message);
    EXPECT_EQ(cycle.images_at, reference->images_at);
    EXPECT_EQ(cycle.images_size, reference->images_size);
    EXPECT_EQ(cycle.cycle_id, exact->cycle_id);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cycle.obs_timestamp), std::bit_cast<std::uint64_t>(exact->obs_timestamp));
    // Each own frame lies where noted, as its channel's message would be.
    ASSERT_EQ(cycle.frames.size(), exact->image_data.size());
    for (std::size_t i = 0; i < cycle.frames.size(); ++i) {
      const OwnFrame& frame = cycle.frames[i];
      const ImageData& typed = exact->image_data[i];
      EXPECT_EQ(frame.camera_name, typed.camera_name);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(frame.timestamp), std::bit_cast<std::uint64_t>(typed.timestamp));
      ASSERT_LE(frame.at + frame.size, cycle.message.size());
      const auto first = cycle.message.begin() + static_cast<std::ptrdiff_t>(frame.at);
      EXPECT_EQ(Bytes(first, first + static_cast<std::ptrdiff_t>(frame.size)), *encode_image(typed)) << i;
    }
  }
}

// Reads an accepted text, holding every path to the exact reader on the way.
CycleRecordData parse_ok(const std::string& text, bool fast_reads = true) {
  expect_every_path(text, "", fast_reads);
  auto r = parse_cycle_record(text);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : CycleRecordData{};
}

// The encoded bytes that follow the first occurrence of a (short) key.
std::string after_key(const std::string& encoded, const std::string& key) {
  std::string needle = std::string(1, static_cast<char>(0xa0 | key.size())) + key;
  auto at = encoded.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? std::string() : encoded.substr(at + needle.size());
}

std::vector<std::string> map_keys(const msgpack::object& o) {
  std::vector<std::string> keys;
  EXPECT_EQ(o.type, msgpack::type::MAP);
  if (o.type != msgpack::type::MAP) return keys;
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) keys.push_back(o.via.map.ptr[i].key.as<std::string>());
  return keys;
}

const msgpack::object& entry(const msgpack::object& map, const std::string& key) {
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    if (map.via.map.ptr[i].key.as<std::string>() == key) return map.via.map.ptr[i].val;
  }
  ADD_FAILURE() << "no key " << key;
  static msgpack::object nil;
  return nil;
}

const std::vector<std::string> kRecordKeys = {
    "cycle_id", "obs_timestamp", "has_violation", "has_clamp", "violated_layer_mask",
    "clamped_layer_mask", "active_task", "active_boundaries", "active_cameras",
    "obs_joint_positions", "obs_channels", "action_positions", "action_velocities",
    "validated_positions", "validated_velocities", "was_clamped", "fallback_triggered",
    "active_context", "context_severity", "context_event", "guard_results", "latency_stages",
    "latency_layers", "latency_guards", "image_data", "config_version", "failure_type",
    "failure_guard_names", "failure_layers", "failure_decisions", "failure_reasons",
    "failure_tuple"};

TEST(CycleRecord, MinimalRecordTakesDefaultsAndEncodesEveryFieldInOrder) {
  CycleRecordData r = parse_ok(object_text(minimal_fields()));
  EXPECT_EQ(r.cycle_id, 1u);
  EXPECT_EQ(r.obs_timestamp, 2.5);
  EXPECT_EQ(r.active_context, "normal");
  EXPECT_EQ(r.context_severity, 0u);
  EXPECT_EQ(r.config_version, 0u);
  EXPECT_TRUE(r.active_cameras.empty());
  EXPECT_TRUE(r.failure_reasons.empty());
  EXPECT_FALSE(r.active_task || r.action_velocities || r.context_event || r.failure_tuple ||
               r.failure_type || r.fallback_triggered);

  std::string encoded = wire(r);
  // map 16 with 32 entries, then the first key.
  EXPECT_EQ(encoded.substr(0, 12), std::string("\xde\x00\x20\xa8" "cycle_id", 12));
  msgpack::object_handle oh = msgpack::unpack(encoded.data(), encoded.size());
  const msgpack::object& o = oh.get();
  EXPECT_EQ(map_keys(o), kRecordKeys);
  for (const char* key : {"active_task", "action_velocities", "validated_positions",
                          "validated_velocities", "fallback_triggered", "context_event",
                          "failure_type", "failure_tuple"}) {
    EXPECT_EQ(entry(o, key).type, msgpack::type::NIL) << key;
  }
  EXPECT_EQ(entry(o, "active_context").as<std::string>(), "normal");
  EXPECT_EQ(entry(o, "failure_layers").type, msgpack::type::ARRAY);
  EXPECT_EQ(entry(o, "failure_layers").via.array.size, 0u);
}

TEST(CycleRecord, FullRecordReadsEveryKindOfField) {
  std::string text = record_with({
      {"cycle_id", "18446744073709551615"},
      {"obs_timestamp", "-3"},
      {"has_clamp", "true"},
      {"violated_layer_mask", "4294967295"},
      {"active_task", "\"pick\""},
      {"active_boundaries", R"(["table","sh\"elf"])"},
      {"obs_joint_positions", "[1, -2, 0.1, 1e-3]"},
      {"obs_channels", R"({"v":[1.5],"t":[],"v":[2.5,3]})"},
      {"action_velocities", "null"},
      {"validated_positions", "[0.25]"},
      {"guard_results", "[" + kGuard + "," +
                            R"({"cycle_id":2,"timestamp":3,"guard_name":"h","event_class":"e",)"
                            R"("layer":4,"decision":2,"decision_name":"REJECT","reason":"x",)"
                            R"("latency_ms":7,"is_violation":true,"is_clamp":false,)"
                            R"("fault_source":"f","metadata":{"b":1,"a":[-2,null]}})"
                            "]"},
      {"latency_stages", R"({"policy":1,"sink":0.5,"policy":2})"},
      {"image_data", "[" + kImage + "]"},
      {"active_cameras", R"(["wrist"])"},
      {"context_severity", "7"},
      {"context_event", R"({"z":true})"},
      {"config_version", "9"},
      {"failure_tuple", R"(["a",1])"},
      {"failure_reasons", R"(["why"])"},
      {"unknown", R"({"deep":[1,{"x":[[],{}]}],"s":"t"})"},
      {"unknown", "[null]"},
  });
  CycleRecordData r = parse_ok(text);
  EXPECT_EQ(r.cycle_id, UINT64_MAX);
  EXPECT_EQ(r.obs_timestamp, -3.0);
  EXPECT_TRUE(r.has_clamp);
  EXPECT_EQ(r.violated_layer_mask, UINT32_MAX);
  EXPECT_EQ(r.active_task, "pick");
  EXPECT_EQ(r.active_boundaries, (std::vector<std::string>{"table", "sh\"elf"}));
  EXPECT_EQ(r.obs_joint_positions, (std::vector<double>{1, -2, 0.1, 1e-3}));
  // Within a map a repeated key's last value wins.
  EXPECT_EQ(r.obs_channels, (std::map<std::string, std::vector<double>>{{"t", {}}, {"v", {2.5, 3}}}));
  EXPECT_FALSE(r.action_velocities.has_value());
  EXPECT_EQ(r.validated_positions, std::vector<double>{0.25});
  EXPECT_EQ(r.latency_stages, (std::map<std::string, double>{{"policy", 2}, {"sink", 0.5}}));
  ASSERT_EQ(r.guard_results.size(), 2u);
  EXPECT_EQ(r.guard_results[0].layer, 3u);
  EXPECT_FALSE(r.guard_results[0].latency_ms.has_value());
  EXPECT_TRUE(r.guard_results[0].metadata.is_null());
  const GuardResultData& g = r.guard_results[1];
  EXPECT_EQ(g.event_class, "e");
  EXPECT_EQ(g.latency_ms, 7.0);
  EXPECT_EQ(g.fault_source, "f");
  EXPECT_EQ(*g.metadata.find("a"), json::Value(json::Array{json::Value(std::int64_t{-2}), json::Value()}));
  ASSERT_EQ(r.image_data.size(), 1u);
  EXPECT_EQ(r.image_data[0].camera_name, "wrist");
  EXPECT_EQ(r.image_data[0].width, 4u);
  EXPECT_EQ(r.image_data[0].data, (Bytes{1, 2}));
  EXPECT_EQ(r.active_cameras, std::vector<std::string>{"wrist"});
  EXPECT_EQ(r.context_severity, 7u);
  EXPECT_EQ(*r.context_event->find("z"), json::Value(true));
  EXPECT_EQ(r.config_version, 9u);
  EXPECT_EQ(r.failure_tuple, json::Value(json::Array{json::Value("a"), json::Value(std::uint64_t{1})}));
  EXPECT_EQ(r.failure_reasons, std::vector<std::string>{"why"});

  std::string encoded = wire(r);
  EXPECT_EQ(encoded.find("unknown"), std::string::npos);
  EXPECT_EQ(encoded.find("deep"), std::string::npos);
  msgpack::object_handle oh = msgpack::unpack(encoded.data(), encoded.size());
  EXPECT_EQ(map_keys(oh.get()), kRecordKeys);
  const msgpack::object& guards = entry(oh.get(), "guard_results");
  ASSERT_EQ(guards.via.array.size, 2u);
  EXPECT_EQ(map_keys(guards.via.array.ptr[1]),
            (std::vector<std::string>{"cycle_id", "timestamp", "guard_name", "event_class", "layer",
                                      "decision", "decision_name", "reason", "latency_ms",
                                      "is_violation", "is_clamp", "fault_source", "metadata"}));
  EXPECT_EQ(entry(guards.via.array.ptr[1], "latency_ms").as<double>(), 7.0);
  const msgpack::object& images = entry(oh.get(), "image_data");
  ASSERT_EQ(images.via.array.size, 1u);
  EXPECT_EQ(map_keys(images.via.array.ptr[0]),
            (std::vector<std::string>{"camera_name", "timestamp", "width", "height", "data"}));
  const msgpack::object& channels = entry(oh.get(), "obs_channels");
  EXPECT_EQ(entry(channels, "v").as<std::vector<double>>(), (std::vector<double>{2.5, 3}));
}

TEST(CycleRecord, ArrayFormsTakeFieldsInDeclaredOrder) {
  std::string guard12 = R"([1,2.0,"g",null,3,1,"CLAMP","r",null,false,true,null])";
  std::string image = R"(["cam",1.5,4,2,"ab"])";
  std::string record25 = R"([7,1.5,false,true,2,4,null,["b"],["c"],[1],{"x":[2]},[3],)"
                         R"(null,null,null,true,"fb","ctx",5,{"e":1},[)" + guard12 +
                         R"(],{"s":1},{"L0":2},{"g":3},[)" + image + "]]";
  CycleRecordData r = parse_ok(record25);
  EXPECT_EQ(r.cycle_id, 7u);
  EXPECT_EQ(r.clamped_layer_mask, 4u);
  EXPECT_EQ(r.active_cameras, std::vector<std::string>{"c"});
  EXPECT_EQ(r.fallback_triggered, "fb");
  EXPECT_EQ(r.active_context, "ctx");
  ASSERT_EQ(r.guard_results.size(), 1u);
  EXPECT_EQ(r.guard_results[0].decision_name, "CLAMP");
  EXPECT_TRUE(r.guard_results[0].metadata.is_null());
  ASSERT_EQ(r.image_data.size(), 1u);
  EXPECT_EQ(r.image_data[0].data, (Bytes{'a', 'b'}));
  // The seven fields after image_data take their defaults.
  EXPECT_EQ(r.config_version, 0u);
  EXPECT_FALSE(r.failure_tuple.has_value());

  std::string record32 = record25.substr(0, record25.size() - 1) +
                         R"(,8,"ft",["g"],["L1"],["d"],["why"],[1,2]])";
  CycleRecordData full = parse_ok(record32);
  EXPECT_EQ(full.config_version, 8u);
  EXPECT_EQ(full.failure_type, "ft");
  EXPECT_EQ(full.failure_reasons, std::vector<std::string>{"why"});
  EXPECT_TRUE(full.failure_tuple.has_value());
}

// One table of texts, accepted ("" for message) and refused, that every
// path runs.
struct PathCase {
  std::string name;
  std::string text;
  std::string message;  // the exact reader's error; empty: accepted
};

class EveryPath : public testing::TestWithParam<PathCase> {};

TEST_P(EveryPath, AgreesWithTheExactReader) { expect_every_path(GetParam().text, GetParam().message); }

// The first 24 fields of a record in array form, through latency_guards.
const std::string kRecord24 =
    R"(7,1.5,false,true,2,4,null,["b"],["c"],[1],{"x":[2]},[3],null,null,null,true,"fb",)"
    R"("ctx",5,{"e":1},[],{"s":1},{"L0":2},{"g":3})";

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Texts, EveryPath,
    testing::Values(
        PathCase{"Minimal", object_text(minimal_fields()), ""},
        PathCase{"EveryKindOfValue",
                 record_with({{"obs_channels", R"({"v":[1.5],"t":[],"v":[2.5,3],"\u00e9":[-0.0]})"},
                              {"latency_stages", R"({"policy":1,"sink":0.5,"policy":2,"":7})"},
                              {"guard_results", "[" + kGuard + "," + kGuardWithAll + "]"},
                              {"active_task", R"("caf\u00e9 \"x\"")"},
                              {"unknown", R"({"deep":[1,{"x":[[],{}]}]})"},
                              {"context_event", "[1,{}]"},
                              {"failure_tuple", "null"},
                              {"validated_velocities", "[1e308,-1e-308,5]"}}),
                 ""},
        PathCase{"KeysInAnotherOrder",
                 R"({"image_data":[],"latency_guards":{},"latency_layers":{"L1":1},"latency_stages":{},)"
                 R"("guard_results":[],"was_clamped":true,"action_positions":[1],"obs_channels":{},)"
                 R"("obs_joint_positions":[],"active_boundaries":[],"clamped_layer_mask":1,)"
                 R"("violated_layer_mask":2,"has_clamp":true,"has_violation":false,"obs_timestamp":9,"cycle_id":3})",
                 ""},
        PathCase{"ArrayFormWithoutTrailingDefaults", "[" + kRecord24 + R"(,[])" + "]", ""},
        PathCase{"GuardAsArray",
                 record_with({{"guard_results", R"([[1,2.0,"g",null,3,1,"CLAMP","r",null,false,true,null]])"}}), ""},
        PathCase{"OwnFrames", record_with({{"image_data", "[" + kImage + "," + kImage + "]"}}), ""},
        PathCase{"OwnFrameAsArray", record_with({{"image_data", R"([["c",-1e300,0,0,"\u0000"]])"}}), ""},
        PathCase{"OwnFramesWithLongCameraNames",
                 record_with({{"image_data", "[[\"" + std::string(40, 'a') + "\",1,1,1,[]],[\"" +
                                                 std::string(300, 'b') + "\",2,1,1,[7]]]"}}),
                 ""},
        PathCase{"Empty", "{}", "missing field `cycle_id` at line 1 column 2"},
        PathCase{"FirstMissingInDeclaredOrder",
                record_with({{"guard_results", ""}, {"obs_timestamp", ""}}),
                "missing field `obs_timestamp` at line 1 column 285"},
        PathCase{"MissingInGuard",
                record_with({{"guard_results", R"([{"cycle_id":1,"timestamp":2,"guard_name":"g",)"
                                               R"("layer":0,"decision":0,"decision_name":"P",)"
                                               R"("is_violation":false,"is_clamp":false}])"}}),
                "missing field `reason` at line 1 column 372"},
        PathCase{"MissingInImage",
                record_with({{"image_data", R"([{"camera_name":"c","timestamp":1,"width":1,"height":1}])"}}),
                "missing field `data` at line 1 column 376"},
        PathCase{"Duplicate", R"({"cycle_id":1,"has_clamp":true,"has_clamp":false})",
                "duplicate field `has_clamp` at line 1 column 42"},
        PathCase{"FloatForUnsigned", R"({"cycle_id":5.0})",
                "invalid type: number 5.0, expected an unsigned 64-bit integer at line 1 column 15"},
        PathCase{"ExponentForUnsigned", R"({"cycle_id":1e2})",
                "invalid type: number 1e2, expected an unsigned 64-bit integer at line 1 column 15"},
        PathCase{"NegativeForUnsigned", R"({"cycle_id":-1})",
                "integer -1 out of range, expected an unsigned 64-bit integer at line 1 column 14"},
        // Numbers the exact reader refuses although the parser of the fast
        // readers gives them a value in range: whole records otherwise.
        PathCase{"ZeroWithHugeExponent", record_with({{"obs_timestamp", "0.0e400"}}),
                "number out of range at line 1 column 31"},
        PathCase{"ZeroWithHugeExponentInUnknownField", record_with({{"x", "[0E+999]"}}),
                "number out of range at line 1 column 330"},
        PathCase{"ZeroWithHugeExponentInFreeForm", record_with({{"failure_tuple", R"({"a":-0e309})"}}),
                "number out of range at line 1 column 346"},
        PathCase{"IntegerPartOf310Digits", record_with({{"obs_timestamp", std::string(310, '1') + "e-10"}}),
                "number out of range at line 1 column 31"},
        PathCase{"BeyondU64", R"({"cycle_id":18446744073709551616})",
                "integer 18446744073709551616 out of range, expected an unsigned 64-bit integer "
                "at line 1 column 32"},
        PathCase{"BeyondU32", record_with({{"violated_layer_mask", "4294967296"}}),
                "integer 4294967296 out of range, expected an unsigned 32-bit integer at line 1 "
                "column 106"},
        PathCase{"StringRightBeforeANumber", R"({"cycle_id":"x"-1})",
                "invalid type: string, expected an unsigned 64-bit integer at line 1 column 15"},
        PathCase{"StringForUnsigned", R"({"cycle_id":"1"})",
                "invalid type: string, expected an unsigned 64-bit integer at line 1 column 15"},
        PathCase{"IntegerForBool", R"({"cycle_id":1,"obs_timestamp":1,"has_violation":1})",
                "invalid type: integer 1, expected a boolean at line 1 column 49"},
        PathCase{"NullForDefaulted", record_with({{"active_context", "null"}}),
                "invalid type: null, expected a string at line 1 column 345"},
        PathCase{"NullForRequiredList", R"({"active_boundaries":null})",
                "invalid type: null, expected an array of strings at line 1 column 25"},
        PathCase{"NullForMetadataIsFineButNotForReason",
                R"({"guard_results":[{"metadata":null,"reason":null}]})",
                "invalid type: null, expected a string at line 1 column 48"},
        PathCase{"StringInNumberList", R"({"obs_joint_positions":[1,"2"]})",
                "invalid type: string, expected a number at line 1 column 29"},
        PathCase{"ObjectForList", R"({"image_data":{}})",
                "invalid type: object, expected an array of struct ImageData at line 1 column 15"},
        PathCase{"NumberForMap", R"({"latency_stages":{"a":"x"}})",
                "invalid type: string, expected a number at line 1 column 26"},
        PathCase{"RecordAsString", R"("record")",
                "invalid type: string, expected struct CycleRecordData at line 1 column 8"},
        PathCase{"RecordAsNull", "null",
                "invalid type: null, expected struct CycleRecordData at line 1 column 4"},
        PathCase{"GuardAsNumber", R"({"guard_results":[5]})",
                "invalid type: integer 5, expected struct GuardResultData at line 1 column 19"},
        PathCase{"ImageAsArray", R"({"image_data":[[]]})",
                "invalid length 0, expected struct ImageData with 5 elements at line 1 column 17"},
        PathCase{"ByteOutOfRange", R"({"image_data":[["c",1,1,1,[255,216,256]]]})",
                "integer 256 out of range, expected a byte (integer 0 to 255) at line 1 column 38"},
        PathCase{"NegativeByte", R"({"image_data":[["c",1,1,1,[-1]]]})",
                "integer -1 out of range, expected a byte (integer 0 to 255) at line 1 column 29"},
        PathCase{"FloatByte", R"({"image_data":[["c",1,1,1,[1.0]]]})",
                "invalid type: number 1.0, expected a byte (integer 0 to 255) at line 1 column 30"},
        PathCase{"ObjectForBytes", R"({"image_data":[["c",1,1,1,{}]]})",
                "invalid type: object, expected a string or an array of bytes at line 1 column 27"},
        PathCase{"ShortRecordArray", "[" + kRecord24 + "]",
                "invalid length 24, expected struct CycleRecordData with 32 elements at line 1 "
                "column 126"},
        PathCase{"LongRecordArray", "[" + kRecord24 + ",[],0,null,[],[],[],[],null,{}]",
                "too many elements, expected struct CycleRecordData with 32 elements at line 1 "
                "column 154"},
        PathCase{"ShortGuardArray", R"({"guard_results":[[1,2,"g",null,0,0,"P","r",null,false,false]]})",
                "invalid length 11, expected struct GuardResultData with 13 elements at line 1 "
                "column 61"},
        PathCase{"ShortImageArray", R"({"image_data":[["c",1,1,1]]})",
                "invalid length 4, expected struct ImageData with 5 elements at line 1 column 26"},
        PathCase{"LongImageArray", R"({"image_data":[["c",1,1,1,"d",[]]]})",
                "too many elements, expected struct ImageData with 5 elements at line 1 column 31"},
        PathCase{"NaN", R"({"cycle_id":1,"obs_timestamp":NaN})",
                "expected value at line 1 column 31"},
        PathCase{"Infinity", R"({"cycle_id":1,"obs_timestamp":-Infinity})",
                "expected value at line 1 column 32"},
        PathCase{"Trailing", object_text(minimal_fields()) + " x",
                "trailing characters after the value at line 1 column 326"},
        PathCase{"DeepUnknownValue", R"({"x":)" + nested(127) + "}",
                "nesting deeper than 127 levels at line 1 column 132"},
        PathCase{"DeepMetadata", R"({"guard_results":[{"metadata":)" + nested(125) + "}]}",
                "nesting deeper than 127 levels at line 1 column 155"},
        PathCase{"LoneSurrogateInUnknownKey", R"({"\udc00":1})",
                "unpaired surrogate in \\u escape at line 1 column 9"},
        PathCase{"Truncated", R"({"cycle_id":1,)", "unexpected end of input at line 1 column 15"}),
    [](const testing::TestParamInfo<PathCase>& p) { return p.param.name; });

struct WireCase {
  std::string name;
  Fields changes;
  std::string key;       // the (first) key whose encoded value is checked
  std::string expected;  // the bytes that must follow the key
};

class EncodedForm : public testing::TestWithParam<WireCase> {};

TEST_P(EncodedForm, IsTheShortestOrPrescribedOne) {
  CycleRecordData r = parse_ok(record_with(GetParam().changes), GetParam().name != "HugeIntegralFloat");
  std::string encoded = wire(r);
  EXPECT_EQ(after_key(encoded, GetParam().key).substr(0, GetParam().expected.size()),
            GetParam().expected);
  // Whatever the form, the bytes decode as one complete object.
  std::size_t offset = 0;
  msgpack::object_handle oh = msgpack::unpack(encoded.data(), encoded.size(), offset);
  EXPECT_EQ(offset, encoded.size());
}

std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int x : bytes) out.push_back(static_cast<char>(x));
  return out;
}

// `item` n times, comma-separated, between `open` and `close`.
std::string repeated(const std::string& item, int n, const char* open, const char* close) {
  std::string out = open;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + close;
}

// An object of n numbers under the keys "a", "b", ...
std::string keyed_numbers(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string(1, static_cast<char>('a' + i)) + "\":1.5";
  return out + "}";
}

std::string image_with_data(const std::string& data) {
  return R"([{"camera_name":"c","timestamp":1,"width":1,"height":1,"data":)" + data + "}]";
}

std::string guard_with_metadata(const std::string& metadata) {
  return "[" + kGuard.substr(0, kGuard.size() - 1) + R"(,"metadata":)" + metadata + "}]";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EncodedForm,
    testing::Values(
        WireCase{"FixintU64", {{"cycle_id", "127"}}, "cycle_id", b({0x7f})},
        WireCase{"Uint8", {{"cycle_id", "128"}}, "cycle_id", b({0xcc, 0x80})},
        WireCase{"Uint16", {{"cycle_id", "256"}}, "cycle_id", b({0xcd, 0x01, 0x00})},
        WireCase{"Uint32", {{"config_version", "65536"}}, "config_version",
                 b({0xce, 0x00, 0x01, 0x00, 0x00})},
        WireCase{"Uint64", {{"cycle_id", "18446744073709551615"}}, "cycle_id",
                 b({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        WireCase{"Uint32Field", {{"violated_layer_mask", "4294967295"}}, "violated_layer_mask",
                 b({0xce, 0xff, 0xff, 0xff, 0xff})},
        WireCase{"FloatFromInteger", {{"obs_timestamp", "5"}}, "obs_timestamp",
                 b({0xcb, 0x40, 0x14, 0, 0, 0, 0, 0, 0})},
        WireCase{"NegativeZeroStaysFloat", {{"obs_timestamp", "-0.0"}}, "obs_timestamp",
                 b({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        WireCase{"HugeIntegralFloat", {{"failure_tuple", "[18446744073709551616]"}},
                 "failure_tuple", b({0x91, 0xcb, 0x43, 0xf0, 0, 0, 0, 0, 0, 0})},
        WireCase{"FloatInList", {{"obs_joint_positions", "[0.5]"}}, "obs_joint_positions",
                 b({0x91, 0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0})},
        WireCase{"Booleans", {{"has_clamp", "true"}}, "has_clamp", b({0xc3})},
        WireCase{"NullOptional", {{"active_task", "null"}}, "active_task", b({0xc0})},
        WireCase{"MissingOptional", {}, "active_task", b({0xc0})},
        WireCase{"String", {{"active_task", R"("go")"}}, "active_task", b({0xa2, 'g', 'o'})},
        WireCase{"Str8", {{"active_task", '"' + std::string(32, 'x') + '"'}}, "active_task",
                 b({0xd9, 32, 'x'})},
        WireCase{"Str16", {{"active_task", '"' + std::string(256, 'x') + '"'}}, "active_task",
                 b({0xda, 0x01, 0x00, 'x'})},
        WireCase{"FixarrayUpTo15", {{"active_boundaries", repeated(R"("a")", 15, "[", "]")}},
                 "active_boundaries", b({0x9f, 0xa1, 'a'})},
        WireCase{"Array16", {{"active_boundaries", repeated(R"("a")", 16, "[", "]")}}, "active_boundaries",
                 b({0xdc, 0x00, 0x10, 0xa1, 'a'})},
        WireCase{"Map16", {{"latency_stages", keyed_numbers(16)}}, "latency_stages",
                 b({0xde, 0x00, 0x10, 0xa1, 'a', 0xcb})},
        WireCase{"FixmapUpTo15", {{"latency_stages", keyed_numbers(15)}}, "latency_stages",
                 b({0x8f, 0xa1, 'a', 0xcb})},
        WireCase{"NullJsonField", {{"context_event", "null"}}, "context_event", b({0xc0})},
        WireCase{"JsonObjectKeysSorted", {{"context_event", R"({"b":1,"a":-2})"}}, "context_event",
                 b({0x82, 0xa1, 'a', 0xfe, 0xa1, 'b', 0x01})},
        WireCase{"JsonNegativeForms", {{"failure_tuple", "[-32,-33,-129,-32769,-2147483649]"}},
                 "failure_tuple",
                 b({0x95, 0xe0, 0xd0, 0xdf, 0xd1, 0xff, 0x7f, 0xd2, 0xff, 0xff, 0x7f, 0xff,
                    0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
        WireCase{"JsonUnsignedAndFloat", {{"failure_tuple", R"([300,1.0,true,"s",null])"}},
                 "failure_tuple",
                 b({0x95, 0xcd, 0x01, 0x2c, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc3, 0xa1, 's',
                    0xc0})},
        WireCase{"MetadataMissing", {{"guard_results", "[" + kGuard + "]"}}, "metadata", b({0xc0})},
        WireCase{"MetadataObject", {{"guard_results", guard_with_metadata(R"({"b":1,"a":-2})")}},
                 "metadata", b({0x82, 0xa1, 'a', 0xfe, 0xa1, 'b', 0x01})},
        WireCase{"GuardIsFixmap", {{"guard_results", "[" + kGuard + "]"}}, "guard_results",
                 b({0x91, 0x8d, 0xa8})},
        WireCase{"ImageIsFixmap", {{"image_data", "[" + kImage + "]"}}, "image_data",
                 b({0x91, 0x85, 0xab})},
        WireCase{"BytesFromArray", {{"image_data", image_with_data("[255,216,255]")}}, "data",
                 b({0xc4, 0x03, 0xff, 0xd8, 0xff})},
        WireCase{"BytesFromString", {{"image_data", image_with_data(R"("abc")")}}, "data",
                 b({0xc4, 0x03, 'a', 'b', 'c'})},
        WireCase{"BytesFromEscapedString", {{"image_data", image_with_data(R"("\u00e9\n")")}},
                 "data", b({0xc4, 0x03, 0xc3, 0xa9, '\n'})},
        WireCase{"EmptyBytes", {{"image_data", image_with_data("[]")}}, "data", b({0xc4, 0x00})},
        WireCase{"MapOfLists", {{"obs_channels", R"({"v":[1]})"}}, "obs_channels",
                 b({0x81, 0xa1, 'v', 0x91, 0xcb, 0x3f, 0xf0})}),
    [](const testing::TestParamInfo<WireCase>& p) { return p.param.name; });

TEST(CycleRecord, EncodesImagesOnTheirOwn) {
  ImageData image{"wrist", 2.5, 640, 480, Bytes(300, 0xab)};
  std::string encoded = wire(encode_image(image));
  EXPECT_EQ(encoded.substr(0, 13), b({0x85, 0xab}) + "camera_name");
  EXPECT_EQ(after_key(encoded, "width"), b({0xcd, 0x02, 0x80}) + after_key(encoded, "width").substr(3));
  // bin 16 for 300 bytes.
  EXPECT_EQ(after_key(encoded, "data").substr(0, 4), b({0xc5, 0x01, 0x2c, 0xab}));
  msgpack::object_handle oh = msgpack::unpack(encoded.data(), encoded.size());
  EXPECT_EQ(map_keys(oh.get()),
            (std::vector<std::string>{"camera_name", "timestamp", "width", "height", "data"}));
  EXPECT_EQ(entry(oh.get(), "timestamp").as<double>(), 2.5);
  EXPECT_EQ(entry(oh.get(), "data").type, msgpack::type::BIN);
  EXPECT_EQ(entry(oh.get(), "data").via.bin.size, 300u);
}

// A record's own frames are written in place, each where its channel's
// message can be taken from.
TEST(CycleRecord, OwnFramesAreNotedWhereTheyLie) {
  const std::string top = R"({"camera_name":"top","timestamp":2,"width":1,"height":1,"data":"\u00ff"})";
  const std::string text = record_with({{"image_data", "[" + kImage + "," + top + "]"}});
  parse_ok(text);
  auto cycle = encode_cycle_text(text);
  ASSERT_TRUE(cycle.has_value());
  ASSERT_EQ(cycle->frames.size(), 2u);
  EXPECT_EQ(cycle->frames[0].camera_name, "wrist");
  EXPECT_EQ(cycle->frames[0].timestamp, 1.5);
  EXPECT_EQ(cycle->frames[1].camera_name, "top");
  EXPECT_EQ(cycle->frames[1].timestamp, 2.0);
  // The list holds the two frames and nothing else.
  EXPECT_EQ(cycle->frames[0].at, cycle->images_at + 1);
  EXPECT_EQ(cycle->frames[1].at, cycle->frames[0].at + cycle->frames[0].size);
  EXPECT_EQ(cycle->images_at + cycle->images_size, cycle->frames[1].at + cycle->frames[1].size);
  // Frames given apart are not the record's own.
  EXPECT_TRUE(encode_cycle_text(object_text(minimal_fields()))->frames.empty());
}

TEST(CycleRecord, NestedFreeFormObjectsAreEncodedAsTheTypedRecordIs) {
  const std::string text = record_with(
      {{"context_event", R"({"b":2,"a":{"d":{"f":[{"h":1,"g":{"j":2,"i":3}}],"e":0.5},"c":0},"b":3})"}});
  // On a fresh thread: its kept lists start empty and grow with the nesting.
  std::thread([&] { parse_ok(text); }).join();
}

TEST(CycleRecord, FramesTakeThePlaceOfAnEmptyImageList) {
  CycleRecordData r = parse_ok(record_with({{"config_version", "4"}, {"failure_reasons", R"(["z"])"}}));
  auto cycle = encode_cycle_text(record_with({{"config_version", "4"}, {"failure_reasons", R"(["z"])"}}));
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ(cycle->message[cycle->images_at], 0x90);  // the empty list
  EXPECT_EQ(cycle->images_size, 1u);
  std::vector<ImageData> frames = {{"wrist", 1.0, 2, 2, Bytes(300, 7)}, {"top", 1.5, 1, 1, Bytes{1}}};
  r.image_data = frames;
  EXPECT_EQ(*with_images(*cycle, frames), message_of(r));
  EXPECT_EQ(*with_images(*cycle, {}), cycle->message);
}

TEST(CycleRecord, DeepValuesWithinTheLimitAreRead) {
  CycleRecordData r = parse_ok(record_with({{"x", nested(126)}, {"failure_tuple", nested(126)}}));
  ASSERT_TRUE(r.failure_tuple.has_value());
  EXPECT_TRUE(r.failure_tuple->is<json::Array>());
}

}  // namespace
}  // namespace kiv::cycle_record
