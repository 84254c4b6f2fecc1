// The fast reader of cycle-record JSON: a validating document parser followed
// by a walk over the field tables. It only ever accepts; every doubt (a wrong
// type, a missing or repeated field, a number its parser will not take, too
// deep a nesting) hands the text to the event reader, which then decides and
// words the error. It follows the same reading rules, so whatever it accepts
// the event reader accepts with the same record.

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cycle_record_fields.h"
#include "kiv/common/json_sax.h"

namespace kiv::mcap_writer::record_fields {
namespace {

namespace dom = simdjson::dom;

// Texts up to this size are read by a parser kept per thread; its buffers grow
// to the largest such text, so larger ones get a parser of their own.
constexpr std::size_t kKeptParserLimit = 1 << 20;

// The parser refuses deeper documents itself; the exact limit is checked in
// the walk. A small bound keeps the walk's recursion short.
constexpr std::size_t kParserDepth = kMaxDepth + 4;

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
  static bool unsigned_integer(dom::element e, std::uint64_t& out) {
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

  static bool number(dom::element e, double& out) {
    switch (e.type()) {
      case dom::element_type::DOUBLE: return !e.get_double().get(out);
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
    dom::object entries;
    if (e.get_object().get(entries)) return false;
    std::uint64_t seen = 0;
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
      if (!value(entry.value, fields[i].kind, fields[i].at(target), depth + 1)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].need == Need::Required && !(seen & (std::uint64_t{1} << i))) return false;
    }
    return true;
  }

  // A skipped value must still respect the nesting limit.
  static bool within_depth(dom::element e, unsigned depth) {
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

std::optional<CycleRecordData> walk(dom::parser& parser, Walk& walk, std::string_view text) {
  dom::element root;
  if (parser.parse(text.data(), text.size()).get(root)) return std::nullopt;
  CycleRecordData record;
  if (!walk.value(root, Kind::Record, &record, 1)) return std::nullopt;
  return record;
}

}  // namespace

std::optional<CycleRecordData> read_fast(std::string_view text) {
  if (text.size() > kKeptParserLimit) {
    dom::parser parser;
    if (parser.allocate(text.size(), kParserDepth)) return std::nullopt;
    Walk once;
    return walk(parser, once, text);
  }
  // The walk is kept too: its builder's stack keeps its room between records.
  thread_local Walk kept_walk;
  thread_local std::unique_ptr<dom::parser> kept;
  if (!kept) {
    kept = std::make_unique<dom::parser>();
    if (kept->allocate(kKeptParserLimit / 16, kParserDepth)) {
      kept.reset();
      return std::nullopt;
    }
  }
  return walk(*kept, kept_walk, text);
}

}  // namespace kiv::mcap_writer::record_fields
