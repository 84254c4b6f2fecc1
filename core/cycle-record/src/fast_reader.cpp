// The fast reader of cycle-record JSON: a validating document parser followed
// by a walk over the field tables. It only ever accepts; every doubt (a wrong
// type, a missing or repeated field, a number its parser will not take, too
// deep a nesting) hands the text to the event reader, which then decides and
// words the error. It follows the same reading rules, so whatever it accepts
// the event reader accepts with the same record.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema.h"
#include "msgpack_writer.h"
#include "kiv/common/json_sax.h"

namespace kiv::cycle_record::record_fields {
namespace {

namespace dom = simdjson::dom;

// Texts up to this size are read by a parser kept per thread; its buffers grow
// to the largest such text, so larger ones get a parser of their own.
constexpr std::size_t kKeptParserLimit = 1 << 20;

// The parser refuses deeper documents itself; the exact limit is checked in
// the walk. A small bound keeps the walk's recursion short.
constexpr std::size_t kParserDepth = kMaxDepth + 4;

// Whether a zero was read as a double in the current text: the cue to look
// for a zero with an exponent the exact reader refuses.
thread_local bool t_zero_double = false;

void note_double(double d) {
  if (d == 0.0) t_zero_double = true;
}

bool unsigned_integer(dom::element e, std::uint64_t& out) {
  switch (e.type()) {
    case dom::element_type::UINT64: return !e.get_uint64().get(out);
    case dom::element_type::INT64: {
      std::int64_t i = 0;
      if (e.get_int64().get(i) || i < 0) return false;
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    default: return false;
  }
}

bool number(dom::element e, double& out) {
  switch (e.type()) {
    case dom::element_type::DOUBLE: {
      if (e.get_double().get(out)) return false;
      note_double(out);
      return true;
    }
    case dom::element_type::UINT64: {
      std::uint64_t u = 0;
      if (e.get_uint64().get(u)) return false;
      out = static_cast<double>(u);
      return true;
    }
    case dom::element_type::INT64: {
      std::int64_t i = 0;
      if (e.get_int64().get(i)) return false;
      out = static_cast<double>(i);
      return true;
    }
    default: return false;
  }
}

// A skipped value must still respect the nesting limit.
bool within_depth(dom::element e, unsigned depth) {
  dom::array items;
  dom::object entries;
  if (!e.get_array().get(items)) {
    if (depth > kMaxDepth) return false;
    for (dom::element item : items) {
      if (!within_depth(item, depth + 1)) return false;
    }
  } else if (!e.get_object().get(entries)) {
    if (depth > kMaxDepth) return false;
    for (dom::key_value_pair entry : entries) {
      if (!within_depth(entry.value, depth + 1)) return false;
    }
  } else if (e.type() == dom::element_type::DOUBLE) {
    double d = 0;
    if (e.get_double().get(d)) return false;
    note_double(d);
  }
  return true;
}

// The fields of a record, guard or image given as an object, each present
// value in the slot of its field (slots holds one per field at least); false
// when it is not an object, or for an unknown key's value beyond the nesting
// limit, a repeated field or a missing required one.
bool collect_fields(dom::element e, std::span<const Field> fields, unsigned depth, std::span<dom::element> slots,
                    std::uint64_t& seen) {
  dom::object entries;
  if (e.get_object().get(entries) || slots.size() < fields.size()) return false;
  std::size_t next = 0;
  for (dom::key_value_pair entry : entries) {
    // Keys usually come in declared order; try the next field first.
    std::size_t i = next;
    if (i >= fields.size() || fields[i].name != entry.key) {
      i = 0;
      while (i < fields.size() && fields[i].name != entry.key) ++i;
      if (i == fields.size()) {
        if (!within_depth(entry.value, depth + 1)) return false;
        continue;
      }
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return false;
    seen |= bit;
    next = i + 1;
    slots[i] = entry.value;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].need == Need::Required && !(seen & (std::uint64_t{1} << i))) return false;
  }
  return true;
}

class Walk {
 public:
  // depth: the nesting level of the value (the record is level 1).
  bool value(dom::element e, Kind kind, void* target, unsigned depth) {
    switch (kind) {
      case Kind::U64: return unsigned_integer(e, *static_cast<std::uint64_t*>(target));
      case Kind::U32: {
        std::uint64_t u;
        if (!unsigned_integer(e, u) || u > UINT32_MAX) return false;
        *static_cast<std::uint32_t*>(target) = static_cast<std::uint32_t>(u);
        return true;
      }
      case Kind::F64: return number(e, *static_cast<double*>(target));
      case Kind::OptF64: {
        auto& opt = *static_cast<std::optional<double>*>(target);
        if (e.is_null()) return opt.reset(), true;
        return number(e, opt.emplace());
      }
      case Kind::Bool: return !e.get_bool().get(*static_cast<bool*>(target));
      case Kind::Str: return string(e, *static_cast<std::string*>(target));
      case Kind::OptStr: {
        auto& opt = *static_cast<std::optional<std::string>*>(target);
        if (e.is_null()) return opt.reset(), true;
        return string(e, opt.emplace());
      }
      case Kind::Json: return json(e, *static_cast<json::Value*>(target), depth);
      case Kind::OptJson: {
        auto& opt = *static_cast<std::optional<json::Value>*>(target);
        if (e.is_null()) return opt.reset(), true;
        return json(e, opt.emplace(), depth);
      }
      case Kind::Bytes: return bytes(e, *static_cast<Bytes*>(target), depth);
      case Kind::StrList: return list(e, *static_cast<std::vector<std::string>*>(target), Kind::Str, depth);
      case Kind::F64List: return list(e, *static_cast<std::vector<double>*>(target), Kind::F64, depth);
      case Kind::OptF64List: {
        auto& opt = *static_cast<std::optional<std::vector<double>>*>(target);
        if (e.is_null()) return opt.reset(), true;
        return list(e, opt.emplace(), Kind::F64, depth);
      }
      case Kind::GuardList:
        return list(e, *static_cast<std::vector<GuardResultData>*>(target), Kind::Guard, depth);
      case Kind::ImageList:
        return list(e, *static_cast<std::vector<ImageData>*>(target), Kind::Image, depth);
      case Kind::ListMap:
        return map(e, *static_cast<std::map<std::string, std::vector<double>>*>(target),
                   Kind::F64List, depth);
      case Kind::F64Map:
        return map(e, *static_cast<std::map<std::string, double>*>(target), Kind::F64, depth);
      case Kind::Record:
      case Kind::Guard:
      case Kind::Image: return record(e, kind, target, depth);
      case Kind::Skip: return within_depth(e, depth);
      case Kind::Byte: break;
    }
    return false;
  }

 private:
  static bool string(dom::element e, std::string& out) {
    std::string_view s;
    if (e.get_string().get(s)) return false;
    out.assign(s);
    return true;
  }

  bool bytes(dom::element e, Bytes& out, unsigned depth) {
    std::string_view s;
    if (!e.get_string().get(s)) {
      out.assign(reinterpret_cast<const std::uint8_t*>(s.data()),
                 reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
      return true;
    }
    dom::array items;
    if (e.get_array().get(items) || depth > kMaxDepth) return false;
    out.clear();
    out.reserve(items.size());
    for (dom::element item : items) {
      std::uint64_t u;
      if (!unsigned_integer(item, u) || u > 255) return false;
      out.push_back(static_cast<std::uint8_t>(u));
    }
    return true;
  }

  template <class T>
  bool list(dom::element e, std::vector<T>& out, Kind element_kind, unsigned depth) {
    dom::array items;
    if (e.get_array().get(items) || depth > kMaxDepth) return false;
    out.clear();
    out.reserve(items.size());
    for (dom::element item : items) {
      if (!value(item, element_kind, &out.emplace_back(), depth + 1)) return false;
    }
    return true;
  }

  template <class T>
  bool map(dom::element e, std::map<std::string, T>& out, Kind value_kind, unsigned depth) {
    dom::object entries;
    if (e.get_object().get(entries) || depth > kMaxDepth) return false;
    for (dom::key_value_pair entry : entries) {
      T& slot = out[std::string(entry.key)];
      slot = T{};  // of a repeated key the last value wins
      if (!value(entry.value, value_kind, &slot, depth + 1)) return false;
    }
    return true;
  }

  bool record(dom::element e, Kind kind, void* target, unsigned depth) {
    if (depth > kMaxDepth) return false;
    const StructInfo& info = struct_info(kind);
    const std::span<const Field> fields = info.fields;
    dom::array items;
    if (!e.get_array().get(items)) {
      std::size_t n = items.size();
      if (n < info.min_elements || n > fields.size()) return false;
      std::size_t i = 0;
      for (dom::element item : items) {
        if (!value(item, fields[i].kind, fields[i].at(target), depth + 1)) return false;
        ++i;
      }
      return true;
    }
    std::array<dom::element, kRecordFields.size()> slots;
    std::uint64_t seen = 0;
    if (!collect_fields(e, fields, depth, slots, seen)) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((seen & (std::uint64_t{1} << i)) && !value(slots[i], fields[i].kind, fields[i].at(target), depth + 1)) {
        return false;
      }
    }
    return true;
  }

  // Free-form values are built by the same builder the event reader uses, so
  // numbers and objects come out the same.
  bool json(dom::element e, json::Value& out, unsigned depth) {
    builder_.reset();
    if (!feed(e, depth)) return false;
    out = builder_.take();
    return true;
  }

  bool feed(dom::element e, unsigned depth) {
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: builder_.put(json::Value()); return true;
      case dom::element_type::BOOL: {
        bool b = false;
        if (e.get_bool().get(b)) return false;
        builder_.put(json::Value(b));
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (e.get_uint64().get(u)) return false;
        builder_.put(json::number_value(u));
        return true;
      }
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (e.get_int64().get(i)) return false;
        builder_.put(json::number_value(i));
        return true;
      }
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (e.get_double().get(d)) return false;
        note_double(d);
        builder_.put(json::number_value(d));
        return true;
      }
      case dom::element_type::STRING: {
        std::string_view s;
        if (e.get_string().get(s)) return false;
        builder_.put(json::Value(std::string(s)));
        return true;
      }
      case dom::element_type::ARRAY: {
        dom::array items;
        if (e.get_array().get(items) || depth > kMaxDepth) return false;
        builder_.start_array();
        for (dom::element item : items) {
          if (!feed(item, depth + 1)) return false;
        }
        builder_.end_array();
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object entries;
        if (e.get_object().get(entries) || depth > kMaxDepth) return false;
        builder_.start_object();
        for (dom::key_value_pair entry : entries) {
          builder_.key(entry.key.data(), entry.key.size());
          if (!feed(entry.value, depth + 1)) return false;
        }
        builder_.end_object();
        return true;
      }
    }
    return false;
  }

  json::ValueBuilder builder_;
};

// Reads and encodes in one pass over the document, building no record: each
// field's value is checked as the walk above checks it and written straight
// to MessagePack, in declared order, missing fields taking the values of a
// default record. It declines what it does not take on (the array form of a
// record or guard, a record with frames of its own) as well as every doubt;
// the caller then reads and encodes the typed record instead.
class Transcode {
 public:
  // The entry lists are kept by the caller so that their room is reused.
  using Entries = std::vector<std::pair<std::string_view, dom::element>>;
  Transcode(Bytes& out, Entries& entries, std::vector<Entries>& objects)
      : encoder_(out), entries_(entries), objects_(objects) {}

  bool record(dom::element root, EncodedCycle& cycle) {
    std::array<dom::element, kRecordFields.size()> slots;
    std::uint64_t seen = 0;
    if (!collect_fields(root, kRecordFields, 1, slots, seen)) return false;
    if (!unsigned_integer(slots[0], cycle.cycle_id) || !number(slots[1], cycle.obs_timestamp)) return false;
    static const CycleRecordData defaults;
    encoder_.map_header(kRecordFields.size());
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
      const Field& f = kRecordFields[i];
      encoder_.value(f.name);
      const std::size_t at = encoder_.position();
      if (!field(f, seen & (std::uint64_t{1} << i), slots[i], &defaults, 2)) return false;
      if (f.kind == Kind::ImageList) {
        cycle.images_at = at;
        cycle.images_size = encoder_.position() - at;
      }
    }
    return true;
  }

 private:
  bool field(const Field& f, bool present, dom::element e, const void* defaults, unsigned depth) {
    if (present) return value(f.kind, e, depth);
    typed(f.kind, f.at(const_cast<void*>(defaults)));
    return true;
  }

  bool value(Kind kind, dom::element e, unsigned depth) {
    switch (kind) {
      case Kind::U64: {
        std::uint64_t u;
        if (!unsigned_integer(e, u)) return false;
        encoder_.value(u);
        return true;
      }
      case Kind::U32: {
        std::uint64_t u;
        if (!unsigned_integer(e, u) || u > UINT32_MAX) return false;
        encoder_.value(u);
        return true;
      }
      case Kind::F64: {
        double d;
        if (!number(e, d)) return false;
        encoder_.value(d);
        return true;
      }
      case Kind::Bool: {
        bool b;
        if (e.get_bool().get(b)) return false;
        encoder_.value(b);
        return true;
      }
      case Kind::Str: {
        std::string_view s;
        if (e.get_string().get(s)) return false;
        encoder_.value(s);
        return true;
      }
      case Kind::Json: return json(e, depth);
      case Kind::OptF64:
      case Kind::OptStr:
      case Kind::OptJson:
      case Kind::OptF64List:
        if (e.is_null()) {
          encoder_.nil();
          return true;
        }
        return value(present_kind(kind), e, depth);
      case Kind::StrList: return list(e, Kind::Str, depth);
      case Kind::F64List: return list(e, Kind::F64, depth);
      case Kind::GuardList: return list(e, Kind::Guard, depth);
      case Kind::ImageList: {
        dom::array items;
        if (e.get_array().get(items) || items.size() != 0) return false;
        encoder_.array_header(0);
        return true;
      }
      case Kind::ListMap: return map(e, Kind::F64List, depth);
      case Kind::F64Map: return map(e, Kind::F64, depth);
      case Kind::Guard: return guard(e, depth);
      default: return false;
    }
  }

  static Kind present_kind(Kind optional) {
    switch (optional) {
      case Kind::OptF64: return Kind::F64;
      case Kind::OptStr: return Kind::Str;
      case Kind::OptJson: return Kind::Json;
      default: return Kind::F64List;
    }
  }

  bool list(dom::element e, Kind element_kind, unsigned depth) {
    dom::array items;
    if (e.get_array().get(items) || depth > kMaxDepth) return false;
    encoder_.array_header(items.size());
    for (dom::element item : items) {
      if (!value(element_kind, item, depth + 1)) return false;
    }
    return true;
  }

  // Entries in ascending key order, the last of a repeated key winning, as
  // the typed record's map keeps them; every value must be readable, the
  // replaced ones too.
  bool map(dom::element e, Kind value_kind, unsigned depth) {
    dom::object object;
    if (e.get_object().get(object) || depth > kMaxDepth) return false;
    entries_.clear();
    for (dom::key_value_pair entry : object) {
      if (!readable(value_kind, entry.value, depth + 1)) return false;
      entries_.push_back({entry.key, entry.value});
    }
    const std::size_t kept = sorted_last_wins(entries_);
    encoder_.map_header(kept);
    for (std::size_t i = 0; i < kept; ++i) {
      encoder_.value(entries_[i].first);
      if (!value(value_kind, entries_[i].second, depth + 1)) return false;
    }
    return true;
  }

  // A map's value: a number, or an array of numbers.
  static bool readable(Kind kind, dom::element e, unsigned depth) {
    double d;
    if (kind == Kind::F64) return number(e, d);
    dom::array items;
    if (e.get_array().get(items) || depth > kMaxDepth) return false;
    for (dom::element item : items) {
      if (!number(item, d)) return false;
    }
    return true;
  }

  bool guard(dom::element e, unsigned depth) {
    std::array<dom::element, kGuardFields.size()> slots;
    std::uint64_t seen = 0;
    if (depth > kMaxDepth || !collect_fields(e, kGuardFields, depth, slots, seen)) return false;
    static const GuardResultData defaults;
    encoder_.map_header(kGuardFields.size());
    for (std::size_t i = 0; i < kGuardFields.size(); ++i) {
      encoder_.value(kGuardFields[i].name);
      if (!field(kGuardFields[i], seen & (std::uint64_t{1} << i), slots[i], &defaults, depth + 1)) return false;
    }
    return true;
  }

  // A free-form value, written as the typed record's json::Value is: integers
  // from 0 up in the unsigned forms, objects in ascending key order with the
  // last of a repeated key winning; every value must keep to the nesting
  // limit, the replaced ones too.
  bool json(dom::element e, unsigned depth) {
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: encoder_.nil(); return true;
      case dom::element_type::BOOL: {
        bool b = false;
        if (e.get_bool().get(b)) return false;
        encoder_.value(b);
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (e.get_uint64().get(u)) return false;
        encoder_.value(u);
        return true;
      }
      case dom::element_type::INT64: {
        std::int64_t i = 0;
        if (e.get_int64().get(i)) return false;
        if (i >= 0) {
          encoder_.value(static_cast<std::uint64_t>(i));
        } else {
          encoder_.json_value(i);
        }
        return true;
      }
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (e.get_double().get(d)) return false;
        note_double(d);
        encoder_.value(d);
        return true;
      }
      case dom::element_type::STRING: {
        std::string_view text;
        if (e.get_string().get(text)) return false;
        encoder_.value(text);
        return true;
      }
      case dom::element_type::ARRAY: {
        dom::array items;
        if (e.get_array().get(items) || depth > kMaxDepth) return false;
        encoder_.array_header(items.size());
        for (dom::element item : items) {
          if (!json(item, depth + 1)) return false;
        }
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object object;
        if (e.get_object().get(object) || depth > kMaxDepth) return false;
        // One list per level, all made at once: the recursion below uses the
        // deeper ones and must not move this one.
        if (objects_.size() <= kMaxDepth) objects_.resize(kMaxDepth + 1);
        auto& entries = objects_[depth - 1];
        entries.clear();
        for (dom::key_value_pair entry : object) {
          if (!within_depth(entry.value, depth + 1)) return false;
          entries.push_back({entry.key, entry.value});
        }
        const std::size_t kept = sorted_last_wins(entries);
        encoder_.map_header(kept);
        for (std::size_t i = 0; i < kept; ++i) {
          encoder_.value(entries[i].first);
          if (!json(entries[i].second, depth + 1)) return false;
        }
        return true;
      }
    }
    return false;
  }

  // Sorts entries by key, bytewise, and keeps the last of each key in front;
  // returns how many are kept.
  static std::size_t sorted_last_wins(std::vector<std::pair<std::string_view, dom::element>>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 == entries.size() || entries[i].first != entries[i + 1].first) entries[kept++] = entries[i];
    }
    return kept;
  }

  // A default record's field, written as the typed encoder writes it.
  void typed(Kind kind, const void* p) {
    switch (kind) {
      case Kind::U64: return encoder_.value(*static_cast<const std::uint64_t*>(p));
      case Kind::U32: return encoder_.value(*static_cast<const std::uint32_t*>(p));
      case Kind::F64: return encoder_.value(*static_cast<const double*>(p));
      case Kind::OptF64: return encoder_.value(*static_cast<const std::optional<double>*>(p));
      case Kind::Bool: return encoder_.value(*static_cast<const bool*>(p));
      case Kind::Str: return encoder_.value(*static_cast<const std::string*>(p));
      case Kind::OptStr: return encoder_.value(*static_cast<const std::optional<std::string>*>(p));
      case Kind::Json: return encoder_.value(*static_cast<const json::Value*>(p));
      case Kind::OptJson: return encoder_.value(*static_cast<const std::optional<json::Value>*>(p));
      case Kind::StrList: return encoder_.value(*static_cast<const std::vector<std::string>*>(p));
      case Kind::F64List: return encoder_.value(*static_cast<const std::vector<double>*>(p));
      case Kind::OptF64List:
        return encoder_.value(*static_cast<const std::optional<std::vector<double>>*>(p));
      case Kind::ListMap:
        return encoder_.value(*static_cast<const std::map<std::string, std::vector<double>>*>(p));
      case Kind::F64Map: return encoder_.value(*static_cast<const std::map<std::string, double>*>(p));
      case Kind::GuardList: return encoder_.value(*static_cast<const std::vector<GuardResultData>*>(p));
      case Kind::ImageList: return encoder_.images(*static_cast<const std::vector<ImageData>*>(p));
      default: return;
    }
  }

  record_msgpack::Encoder encoder_;
  std::vector<std::pair<std::string_view, dom::element>>& entries_;
  std::vector<std::vector<std::pair<std::string_view, dom::element>>>& objects_;
};

// What the walk took, unless the text holds a number the exact reader would
// refuse (the parser reads those fine).
template <class Taken>
Taken vouched(std::string_view text, Taken taken) {
  const bool zero_double = std::exchange(t_zero_double, false);
  if (taken && (json::long_digit_run(text) || (zero_double && json::zero_with_large_exponent(text)))) return {};
  return taken;
}

// The document of a text, read by the parser kept for this thread when the
// text is small enough; nothing when it is not valid JSON.
template <class Use>
auto with_document(std::string_view text, Use&& use) -> decltype(use(std::declval<dom::element>(), std::declval<Walk&>())) {
  if (text.size() > kKeptParserLimit) {
    dom::parser parser;
    dom::element root;
    if (parser.allocate(text.size(), kParserDepth) || parser.parse(text.data(), text.size()).get(root)) return {};
    Walk once;
    return vouched(text, use(root, once));
  }
  // The walk is kept too: its builder's stack keeps its room between records.
  thread_local Walk kept_walk;
  thread_local std::unique_ptr<dom::parser> kept;
  if (!kept) {
    kept = std::make_unique<dom::parser>();
    if (kept->allocate(kKeptParserLimit / 16, kParserDepth)) {
      kept.reset();
      return {};
    }
  }
  dom::element root;
  if (kept->parse(text.data(), text.size()).get(root)) return {};
  return vouched(text, use(root, kept_walk));
}

}  // namespace

std::optional<CycleRecordData> read_fast(std::string_view text) {
  return with_document(text, [](dom::element root, Walk& walk) -> std::optional<CycleRecordData> {
    CycleRecordData record;
    if (!walk.value(root, Kind::Record, &record, 1)) return std::nullopt;
    return record;
  });
}

std::optional<EncodedCycle> encode_fast(std::string_view text) {
  return with_document(text, [&](dom::element root, Walk&) -> std::optional<EncodedCycle> {
    thread_local Transcode::Entries entries;
    thread_local std::vector<Transcode::Entries> objects;
    EncodedCycle cycle;
    // Room for the usual record at once; the encoder grows it for others.
    cycle.message.reserve(std::min<std::size_t>(text.size(), std::size_t{1} << 16));
    try {
      Transcode transcode(cycle.message, entries, objects);
      if (!transcode.record(root, cycle)) return std::nullopt;
    } catch (const record_msgpack::TooLarge&) {
      return std::nullopt;
    }
    return cycle;
  });
}

}  // namespace kiv::cycle_record::record_fields
