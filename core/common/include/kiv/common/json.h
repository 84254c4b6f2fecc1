#pragma once
// The JSON value shared by the cycle-record reader and the topic serializer:
// numbers keep the form they were read in (unsigned, signed or float), and
// objects keep their keys unique and in ascending byte order, so that writing
// one out needs no sorting.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/error.h"

namespace kiv::json {

class Value;
using Array = std::vector<Value>;

// Key/value pairs, keys unique and ascending (byte-wise). Build it through
// Object::set, which keeps that order; `entries` is for reading.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  // Inserts or replaces (the last value of a repeated key wins).
  Value& set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  // Defined after Value: they need the complete entry type.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  // Looks a key up when this is an object; nullptr otherwise or when absent.
  const Value* find(std::string_view key) const {
    const Object* o = get_if<Object>();
    return o ? o->find(key) : nullptr;
  }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }

// The nesting limit of the readers: arrays and objects nested deeper than
// this many levels (the outermost value being level 1) are refused.
inline constexpr unsigned kMaxDepth = 127;

// Strict reading of one JSON text (no NaN/Infinity, no comments, nothing after
// the value) into a Value. Arrays and objects nested deeper than max_depth
// levels are refused. Error messages read "{what went wrong} at line {L}
// column {C}".
Result<Value> parse(std::string_view text, unsigned max_depth = kMaxDepth);

// Compact JSON text of a value: no spaces, keys in the object's (ascending)
// order, the message number and string forms of the topic serializer. Appends
// to `out`. Fails only for a non-finite number, which JSON cannot express
// (`out` then holds a partial text).
Result<void> write(const Value& value, std::string& out);
Result<std::string> write(const Value& value);
// Appends one string (a value or a key) in that text's quoted, escaped form.
void write_string(std::string_view text, std::string& out);
// Appends one number in that text's form; a non-finite float fails and
// appends nothing.
void write_number(std::uint64_t value, std::string& out);
void write_number(std::int64_t value, std::string& out);
Result<void> write_number(double value, std::string& out);

}  // namespace kiv::json
