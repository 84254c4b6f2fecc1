#pragma once
// What a walk of a free-form JSON value makes of it: the output policies of
// the fast readers' one walk per kind of input (a parsed document, see
// json_document.h; a record reader's own input). The walk keeps the exact
// reader's rules: integers from 0 up unsigned and below 0 signed, other
// numbers double; strings and keys UTF-8; objects in ascending key order
// with the last of a repeated key winning, the replaced values checked all
// the same; arrays and objects nested at most the reader's limit.
//
// An output policy has
//   Place                              where a value goes
//   null, boolean, unsigned_integer,   one call per scalar (signed_integer
//   signed_integer, real, string         only below 0)
//   array(Place, count) -> handle      a container; item(handle) and
//   object(Place, count) -> handle       member(handle, key) give the place
//                                        of each element
//   kOrdered                           true: object members come ascending
//                                        and unique (count is of those
//                                        kept); false: as they come

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/common/json.h"

namespace kiv::json {

// A json::Value, each value built in its final place.
struct ValueOut {
  using Place = Value*;
  static constexpr bool kOrdered = true;
  void null(Place at) { at->storage().emplace<std::nullptr_t>(); }
  void boolean(Place at, bool b) { at->storage().emplace<bool>(b); }
  void unsigned_integer(Place at, std::uint64_t u) { at->storage().emplace<std::uint64_t>(u); }
  void signed_integer(Place at, std::int64_t i) { at->storage().emplace<std::int64_t>(i); }
  void real(Place at, double d) { at->storage().emplace<double>(d); }
  void string(Place at, std::string_view s) { at->storage().emplace<std::string>(s); }
  Array* array(Place at, std::size_t size) {
    Array* array = &at->storage().emplace<Array>();
    array->reserve(size);
    return array;
  }
  Place item(Array* array) { return &array->emplace_back(); }
  Object* object(Place at, std::size_t size) {
    Object* object = &at->storage().emplace<Object>();
    object->reserve(size);
    return object;
  }
  // Keys arrive ascending, so each member is appended.
  Place member(Object* object, std::string_view key) { return &object->set(std::string(key), Value()); }
};

// Nothing made, only the checks: for the values of unknown keys and those a
// repeated key replaces.
struct CheckOut {
  struct Place {};
  static constexpr bool kOrdered = false;
  void null(Place) {}
  void boolean(Place, bool) {}
  void unsigned_integer(Place, std::uint64_t) {}
  void signed_integer(Place, std::int64_t) {}
  void real(Place, double) {}
  void string(Place, std::string_view) {}
  Place array(Place, std::size_t) { return {}; }
  Place item(Place) { return {}; }
  Place object(Place, std::size_t) { return {}; }
  Place member(Place, std::string_view) { return {}; }
};

}  // namespace kiv::json
