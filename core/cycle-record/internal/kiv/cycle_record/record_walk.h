#pragma once
// The one walk of a cycle record given as values of some input, driven by the
// schema: what it reads comes from an input (RecordInput below), what it
// makes goes to an output policy. It takes what the exact reader takes from
// the same record as JSON text, and declines everything else (a wrong type,
// a missing or repeated field, too deep a nesting, or anything it cannot
// vouch for): a caller then asks the exact reader, which decides and words
// the error.
//
// The inputs: the parsed JSON document of the fast reader
// (src/fast_reader.cpp) and the Python values of a record dict (the module's
// DictInput). The outputs: TypedOut fills a typed record, MsgpackOut writes
// its MessagePack through the Encoder (the bytes encoding the typed record
// gives). encode_record() writes one record's encoding straight from an input.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/common/json.h"
#include "kiv/common/json_walk.h"
#include "kiv/common/key_order.h"
#include "kiv/cycle_record/cycle_record.h"
#include "kiv/cycle_record/msgpack_encoder.h"
#include "kiv/cycle_record/schema.h"

namespace kiv::cycle_record {

// An input of the walk: each value read as the exact reader reads the JSON
// text of the same value. A value, array or object is a cheap handle; a
// string stays valid while the input lives.
//   unsigned_integer  an integer from 0 to 2^64-1
//   number            any number, as the nearest double
//   byte_string       a byte string of the input's own, for byte-string
//                     fields only (JSON has none: always false there)
//   items, entries    each item / (key, value) in order while each() is true
//   json              a free-form value (json::Value fields, and the values
//                     of unknown keys, which are only checked): the input's
//                     one walk of free-form values, with the output policies
//                     of kiv/common/json_walk.h
template <class In>
concept RecordInput = requires(In& in, typename In::Value v, typename In::Array& a, typename In::Object& o,
                               std::uint64_t& u, double& d, bool& b, std::string_view& s, json::CheckOut& check) {
  { in.is_null(v) } -> std::same_as<bool>;
  { in.unsigned_integer(v, u) } -> std::same_as<bool>;
  { in.number(v, d) } -> std::same_as<bool>;
  { in.boolean(v, b) } -> std::same_as<bool>;
  { in.string(v, s) } -> std::same_as<bool>;
  { in.byte_string(v, s) } -> std::same_as<bool>;
  { in.array(v, a) } -> std::same_as<bool>;
  { in.size(a) } -> std::same_as<std::size_t>;
  { in.items(a, [](typename In::Value) { return true; }) } -> std::same_as<bool>;
  { in.object(v, o) } -> std::same_as<bool>;
  { in.entries(o, [](std::string_view, typename In::Value) { return true; }) } -> std::same_as<bool>;
  { in.json(v, check, json::CheckOut::Place{}, 1u) } -> std::same_as<bool>;
};

// Output policy: the typed record. Places are the members themselves.
class TypedOut {
 public:
  template <class T>
  using Place = T*;
  // Maps are filled in the order of the input: std::map keeps its keys in
  // order and the last of a repeated key wins.
  static constexpr bool kSortedMaps = false;

  template <class T>
  void put(T* at, T value) {
    *at = value;
  }
  void put(std::string* at, std::string_view s) { at->assign(s); }
  // A byte string given as a string (its bytes after unescaping) or as a
  // byte string of the input's own.
  void bytes(Bytes* at, std::string_view s) {
    at->assign(reinterpret_cast<const std::uint8_t*>(s.data()),
               reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
  }
  template <class T>
  void null(std::optional<T>* at) {
    at->reset();
  }
  template <class T>
  T* emplace(std::optional<T>* at) {
    return &at->emplace();
  }
  template <class T>
  bool list(std::vector<T>* at, std::size_t size) {
    at->clear();
    at->reserve(size);
    return true;
  }
  template <class T>
  T* element(std::vector<T>* at) {
    return &at->emplace_back();
  }
  template <class T>
  T* entry(std::map<std::string, T>* at, std::string_view key) {
    T& value = (*at)[std::string(key)];
    value = T{};  // of a repeated key the last value wins
    return &value;
  }
  template <Record S>
  void begin_record(S*) {}
  template <Record S>
  void end_record(S*) {}
  template <class F, class Write>
  bool field(typename F::Struct* at, const F& field, Write&& write) {
    return write(&field.of(*at));
  }
  template <class F>
  void default_field(typename F::Struct*, const F&) {}  // the record was made with its defaults
  // A free-form value, built by the walk of the input.
  template <class Walk>
  bool json(json::Value* at, Walk&& walk) {
    json::ValueOut out;
    return walk(out, at);
  }
};

// Output policy: the record's MessagePack, written in input order through
// the Encoder, as encoding the typed record would write it.
class MsgpackOut {
 public:
  // The encoder writes in order; there is no place to name.
  struct Next {};
  template <class T>
  using Place = Next;
  // Map entries in ascending key order, the last of a repeated key winning,
  // as the typed record's std::map holds them.
  static constexpr bool kSortedMaps = true;

  explicit MsgpackOut(Encoder& encoder) : encoder_(encoder) {}

  template <class T>
  void put(Next, T value) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      *byte_at_++ = value;  // within a byte string, into its room
    } else {
      encoder_.value(value);
    }
  }
  void bytes(Next, std::string_view s) {
    encoder_.bin_header(s.size());
    encoder_.raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  void null(Next) { encoder_.nil(); }
  Next emplace(Next) { return {}; }
  // A byte string is one bin, its room taken at once for its bytes.
  template <class T>
  bool list(Next, std::size_t size) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      encoder_.bin_header(size);
      byte_at_ = encoder_.room(size);
    } else {
      encoder_.array_header(size);
    }
    return true;
  }
  Next element(Next) { return {}; }
  void map(Next, std::size_t size) { encoder_.map_header(size); }
  Next entry(Next, std::string_view key) {
    encoder_.value(key);
    return {};
  }
  template <Record S>
  void begin_record(Next) {
    encoder_.begin_record<S>();
  }
  template <Record S>
  void end_record(Next) {
    encoder_.end_record<S>();
  }
  template <class F, class Write>
  bool field(Next, const F& field, Write&& write) {
    return encoder_.field(field, [&] { return write(Next{}); });
  }
  template <class F>
  void default_field(Next, const F& field) {
    encoder_.default_field(field);
  }
  template <class Walk>
  bool json(Next, Walk&& walk) {
    JsonMsgpackOut out{encoder_};
    return walk(out, JsonMsgpackOut::Place{});
  }

  // Free-form values as the typed record's json::Value is written.
  struct JsonMsgpackOut {
    struct Place {};
    static constexpr bool kOrdered = true;
    Encoder& encoder;
    void null(Place) { encoder.nil(); }
    void boolean(Place, bool b) { encoder.value(b); }
    void unsigned_integer(Place, std::uint64_t u) { encoder.value(u); }
    void signed_integer(Place, std::int64_t i) { encoder.value(i); }
    void real(Place, double d) { encoder.value(d); }
    void string(Place, std::string_view s) { encoder.value(s); }
    Place array(Place, std::size_t size) {
      encoder.array_header(size);
      return {};
    }
    Place item(Place) { return {}; }
    Place object(Place, std::size_t size) {
      encoder.map_header(size);
      return {};
    }
    Place member(Place, std::string_view key) {
      encoder.value(key);
      return {};
    }
  };

 private:
  Encoder& encoder_;
  std::uint8_t* byte_at_ = nullptr;  // where the next byte of a byte string goes
};

// The stack of the entries of maps being sorted; the caller makes one per
// record and hands it to every walk of that record.
template <class In>
using MapEntries = json::MemberStack<typename In::Value>;

template <RecordInput In, class Out>
class RecordWalk {
 public:
  using Value = typename In::Value;
  template <class T>
  using Place = typename Out::template Place<T>;

  RecordWalk(In& in, Out& out, MapEntries<In>& entries) : in_(in), out_(out), entries_(entries) {}

  // Reads `v` as a T to `at`. depth: the nesting level of v (a record given
  // as the whole text is level 1).
  template <class T>
  bool value(Value v, Place<T> at, unsigned depth) {
    if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                  std::is_same_v<T, std::uint8_t>) {
      std::uint64_t u = 0;
      if (!in_.unsigned_integer(v, u)) return false;
      if constexpr (!std::is_same_v<T, std::uint64_t>) {
        if (u > std::numeric_limits<T>::max()) return false;
      }
      out_.put(at, static_cast<T>(u));
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      double d = 0;
      if (!in_.number(v, d)) return false;
      out_.put(at, d);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      if (!in_.boolean(v, b)) return false;
      out_.put(at, b);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::string_view s;
      if (!in_.string(v, s)) return false;
      out_.put(at, s);
      return true;
    } else if constexpr (std::is_same_v<T, json::Value>) {
      return out_.json(at, [&](auto& free, auto place) { return in_.json(v, free, place, depth); });
    } else if constexpr (OptionalValue<T>) {
      if (in_.is_null(v)) {
        out_.null(at);
        return true;
      }
      return value<typename T::value_type>(v, out_.emplace(at), depth);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      // A string's bytes, the input's own byte string, or an array of bytes.
      std::string_view s;
      if (in_.string(v, s) || in_.byte_string(v, s)) {
        out_.bytes(at, s);
        return true;
      }
      return list<std::uint8_t>(v, at, depth);
    } else if constexpr (ListValue<T>) {
      return list<typename T::value_type>(v, at, depth);
    } else if constexpr (MapValue<T>) {
      return map<typename T::mapped_type>(v, at, depth);
    } else {
      static_assert(Record<T>, "a member type the record walk does not read");
      FieldValues<T, Value> given;
      return fields_of<T>(v, given, depth) && record<T>(given, at, depth);
    }
  }

  // The field values of a record of type S given as an object or an array:
  // false when it is neither, for too many or too few elements, for a
  // repeated field, a missing required one, or an unknown key's value that
  // the exact reader would refuse.
  template <Record S>
  bool fields_of(Value v, FieldValues<S, Value>& given, unsigned depth) {
    if (depth > json::kMaxDepth) return false;
    typename In::Array items;
    if (in_.array(v, items)) {
      const std::size_t size = in_.size(items);
      if (size < kMinElements<S> || size > kFieldCount<S>) return false;
      std::size_t i = 0;
      return in_.items(items, [&](Value item) {
        given.slots[i] = item;
        given.given |= std::uint64_t{1} << i++;
        return true;
      });
    }
    typename In::Object entries;
    if (!in_.object(v, entries)) return false;
    FieldCollector<S, Value> collector(given);
    const bool taken = in_.entries(entries, [&](std::string_view key, Value item) {
      switch (collector.take(key, item)) {
        case FieldCollector<S, Value>::Taken::Field: return true;
        case FieldCollector<S, Value>::Taken::Repeated: return false;
        case FieldCollector<S, Value>::Taken::Unknown: break;
      }
      json::CheckOut check;
      return in_.json(item, check, {}, depth + 1);
    });
    return taken && collector.complete();
  }

  // The record made of the given field values; fields not given keep their
  // defaults.
  template <Record S>
  bool record(const FieldValues<S, Value>& given, Place<S> at, unsigned depth) {
    out_.template begin_record<S>(at);
    const bool written = for_each_field<S>([&](const auto& field, auto index) {
      using Type = typename std::remove_cvref_t<decltype(field)>::Type;
      if (!given.has(index)) {
        out_.default_field(at, field);
        return true;
      }
      return out_.field(at, field,
                        [&](Place<Type> member) { return value<Type>(given.slots[index], member, depth + 1); });
    });
    if (written) out_.template end_record<S>(at);
    return written;
  }

 private:
  template <class T, class At>
  bool list(Value v, At at, unsigned depth) {
    typename In::Array items;
    if (!in_.array(v, items) || depth > json::kMaxDepth) return false;
    if (!out_.template list<T>(at, in_.size(items))) return false;
    return in_.items(items, [&](Value item) { return value<T>(item, out_.element(at), depth + 1); });
  }

  template <class T, class At>
  bool map(Value v, At at, unsigned depth) {
    typename In::Object object;
    if (!in_.object(v, object) || depth > json::kMaxDepth) return false;
    if constexpr (!Out::kSortedMaps) {
      return in_.entries(object, [&](std::string_view key, Value item) {
        return value<T>(item, out_.entry(at, key), depth + 1);
      });
    } else {
      // The entries of the maps being sorted share one stack (a map's values
      // hold no maps today, but nothing here relies on that).
      const std::size_t first = entries_.size();
      if (!in_.entries(object, [&](std::string_view key, Value item) {
            entries_.push(key, item);
            return true;
          })) {
        return false;
      }
      const std::size_t kept_end = entries_.sort_from(first);
      // A replaced value must be one the exact reader takes too.
      for (std::size_t i = kept_end; i < entries_.size(); ++i) {
        T replaced{};
        TypedOut typed;
        RecordWalk<In, TypedOut> check(in_, typed, entries_);
        if (!check.template value<T>(entries_[i].value, &replaced, depth + 1)) return false;
      }
      out_.map(at, kept_end - first);
      for (std::size_t i = first; i < kept_end; ++i) {
        const auto entry = entries_[i];
        if (!value<T>(entry.value, out_.entry(at, entry.key), depth + 1)) return false;
      }
      entries_.pop_to(first);
      return true;
    }
  }

  In& in_;
  Out& out_;
  MapEntries<In>& entries_;
};

// The MessagePack of a record given as `root` (object or array form), with
// what the recorder needs to know of it (its id and time, where its image
// list and its own frames lie), written straight from the input: the same as
// encoding what the exact reader reads from the record's text. Nothing when
// the walk declines: the caller then asks the exact reader. `reserve`: room
// for the encoding at first.
template <RecordInput In>
std::optional<EncodedCycle> encode_record(In& in, typename In::Value root, MapEntries<In>& entries,
                                          std::size_t reserve) {
  using R = CycleRecordData;
  FieldValues<R, typename In::Value> given;
  EncodedCycle cycle;
  TypedOut typed;
  RecordWalk<In, TypedOut> read(in, typed, entries);
  constexpr std::size_t kCycleId = kFieldIndex<&R::cycle_id>;
  constexpr std::size_t kObsTimestamp = kFieldIndex<&R::obs_timestamp>;
  static_assert((kRequiredFields<R> >> kCycleId & kRequiredFields<R> >> kObsTimestamp & 1) != 0);
  if (!read.template fields_of<R>(root, given, 1) ||
      !read.template value<std::uint64_t>(given.slots[kCycleId], &cycle.cycle_id, 2) ||
      !read.template value<double>(given.slots[kObsTimestamp], &cycle.obs_timestamp, 2)) {
    return std::nullopt;
  }
  cycle.message.reserve(reserve);
  try {
    Encoder encoder(cycle.message);
    MsgpackOut out(encoder);
    RecordWalk<In, MsgpackOut> write(in, out, entries);
    if (!write.template record<R>(given, {}, 1)) return std::nullopt;
    encoder.note_places(cycle);
  } catch (const TooLarge&) {
    return std::nullopt;
  }
  return cycle;
}

}  // namespace kiv::cycle_record
