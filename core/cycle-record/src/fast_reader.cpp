// The fast readers of cycle-record JSON: a validating document parser, then
// the record walk (record_walk.h) over the parsed document, into a typed
// record or straight into its MessagePack, frames and all. They only ever accept; every
// doubt (a wrong type, a missing or repeated field, a number the exact
// reader refuses, too deep a nesting) leaves the text to the exact reader,
// which then decides and words the error.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/json_document.h"
#include "kiv/cycle_record/record_walk.h"
#include "readers.h"

namespace kiv::cycle_record {
namespace {

namespace dom = simdjson::dom;

// The record walk's input: values of the parsed document, read as the exact
// reader reads their text.
class DomInput {
 public:
  using Value = dom::element;
  using Array = dom::array;
  using Object = dom::object;

  // free: the walk of free-form values, which also notes floating-point zeros.
  explicit DomInput(json::DomWalk& free) : free_(free) {}

  static bool is_null(Value v) { return v.is_null(); }

  static bool unsigned_integer(Value v, std::uint64_t& out) {
    switch (v.type()) {
      case dom::element_type::UINT64: return !v.get_uint64().get(out);
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i) || i < 0) return false;
        out = static_cast<std::uint64_t>(i);
        return true;
      }
      default: return false;
    }
  }

  bool number(Value v, double& out) {
    switch (v.type()) {
      case dom::element_type::DOUBLE: {
        if (v.get_double().get(out)) return false;
        free_.note(out);
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (v.get_uint64().get(u)) return false;
        out = static_cast<double>(u);
        return true;
      }
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i)) return false;
        out = static_cast<double>(i);
        return true;
      }
      default: return false;
    }
  }

  static bool boolean(Value v, bool& out) { return !v.get_bool().get(out); }
  static bool string(Value v, std::string_view& out) { return !v.get_string().get(out); }
  static bool byte_string(Value, std::string_view&) { return false; }

  static bool array(Value v, Array& out) { return !v.get_array().get(out); }
  static std::size_t size(const Array& items) { return json::count(items); }
  template <class F>
  static bool items(const Array& items, F&& each) {
    for (dom::element item : items) {
      if (!each(item)) return false;
    }
    return true;
  }

  static bool object(Value v, Object& out) { return !v.get_object().get(out); }
  template <class F>
  static bool entries(const Object& entries, F&& each) {
    for (dom::key_value_pair entry : entries) {
      if (!each(entry.key, entry.value)) return false;
    }
    return true;
  }

  template <class Free>
  bool json(Value v, Free& out, typename Free::Place at, unsigned depth) {
    return free_.value(v, out, at, depth);
  }

 private:
  json::DomWalk& free_;
};

static_assert(RecordInput<DomInput>);
using Entries = MapEntries<DomInput>;

// Runs use(root, input, entries) over the document of `text`; nothing when
// it is not valid JSON, and nothing when the text holds a number the exact
// reader would refuse (the parser reads those fine).
template <class Use>
auto with_document(std::string_view text, Use&& use)
    -> decltype(use(std::declval<dom::element>(), std::declval<DomInput&>(), std::declval<Entries&>())) {
  const json::Document document(text);
  if (!document.root()) return {};
  Entries entries;
  json::DomWalk free;
  DomInput input(free);
  auto taken = use(*document.root(), input, entries);
  if (taken && !json::vouched(text, free.zero_seen())) return {};
  return taken;
}

// Room for the usual record's encoding at once; the encoder grows it for others.
std::size_t encoding_room(std::string_view text) { return std::min<std::size_t>(text.size(), std::size_t{1} << 16); }

}  // namespace

std::optional<CycleRecordData> read_fast(std::string_view text) {
  return with_document(text, [](dom::element root, DomInput& input, Entries& entries) -> std::optional<CycleRecordData> {
    CycleRecordData record;
    TypedOut out;
    RecordWalk<DomInput, TypedOut> walk(input, out, entries);
    if (!walk.value<CycleRecordData>(root, &record, 1)) return std::nullopt;
    return record;
  });
}

std::optional<EncodedCycle> encode_fast(std::string_view text) {
  return with_document(text, [&](dom::element root, DomInput& input, Entries& entries) {
    return encode_record(input, root, entries, encoding_room(text));
  });
}

}  // namespace kiv::cycle_record
