#pragma once
// SerializerBus: one cycle record (a generic JSON value) to the ready-made JSON
// messages of the nine publishing topics. The record is read key by key; values
// are copied into the messages as they are, apart from the few keys that are
// tested. Stateless: calls are independent and safe from any thread. What the
// messages hold is written once, in topic_writer.h, for any input.

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/common/json.h"

namespace kiv::serializer_bus {

struct TopicTexts;  // topic_writer.h

class SerializerBus {
 public:
  // A topic's content: one message, or the list of messages of a layer topic.
  using Messages = std::variant<std::string, std::vector<std::string>>;
  using Topics = std::unordered_map<std::string, Messages>;

  // The published layer topics, "/kiv/L0" to "/kiv/L4".
  static constexpr int kLayers = 5;

  // All nine topics ("/kiv/cycle", "/kiv/obs", "/kiv/action", "/kiv/L0".."/kiv/L4",
  // "/kiv/latency"), or the error of the first step that fails.
  Result<Topics> serialize_cycle(const json::Value& record) const;
  // The same messages, written back to back into `out` (see TopicTexts),
  // for a caller that hands them on at once.
  Result<void> serialize_cycle(const json::Value& record, TopicTexts& out) const;

  Result<json::Object> build_cycle_message(const json::Value& record) const;
  Result<json::Object> build_observation_message(const json::Value& record) const;
  Result<json::Object> build_action_message(const json::Value& record) const;
  Result<json::Object> build_guard_result_message(const json::Value& record,
                                                  const json::Value& guard_result) const;
  Result<json::Object> build_latency_message(const json::Value& record) const;
};

}  // namespace kiv::serializer_bus
