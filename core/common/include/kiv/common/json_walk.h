#pragma once
// What a walk of a free-form JSON value makes of it: the output policies of
// the fast readers' one walk per kind of input (a parsed document, see
// json_document.h; a record reader's own input), and of the serializer's
// writing of the values it copies. The walk keeps the exact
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

#include <array>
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

// The value's compact text, as json::write writes it (the topic messages'
// form), appended to a string as the walk goes: no value is built. A
// container is closed once its last element is written, so the text is
// complete when the walk returns true; after a walk that declines, what was
// appended is to be dropped. Walks give finite numbers only, but a
// non-finite one is noted, not written: ok() tells.
class TextOut {
 public:
  struct Place {};
  struct Container {};
  static constexpr bool kOrdered = true;

  explicit TextOut(std::string& text) : text_(text) {}
  bool ok() const { return ok_; }

  void null(Place) { scalar("null"); }
  void boolean(Place, bool b) { scalar(b ? "true" : "false"); }
  void unsigned_integer(Place, std::uint64_t u) {
    write_number(u, text_);
    close_finished();
  }
  void signed_integer(Place, std::int64_t i) {
    write_number(i, text_);
    close_finished();
  }
  void real(Place, double d) {
    if (!write_number(d, text_)) ok_ = false;
    close_finished();
  }
  void string(Place, std::string_view s) {
    write_string(s, text_);
    close_finished();
  }
  Container array(Place, std::size_t size) { return open('[', ']', size); }
  Place item(Container) {
    next();
    return {};
  }
  Container object(Place, std::size_t size) { return open('{', '}', size); }
  Place member(Container, std::string_view key) {
    next();
    write_string(key, text_);
    text_.push_back(':');
    return {};
  }

 private:
  struct Open {
    std::size_t left;  // elements not yet begun
    bool first;
    char closer;
  };

  void scalar(std::string_view text) {
    text_.append(text);
    close_finished();
  }
  Container open(char opener, char closer, std::size_t size) {
    text_.push_back(opener);
    if (size == 0) {
      text_.push_back(closer);
      close_finished();
    } else {
      open_[depth_++] = Open{size, true, closer};
    }
    return {};
  }
  void next() {
    Open& o = open_[depth_ - 1];
    if (!o.first) text_.push_back(',');
    o.first = false;
    --o.left;
  }
  // After a whole value: closes each container whose last element it was.
  void close_finished() {
    while (depth_ > 0 && open_[depth_ - 1].left == 0) text_.push_back(open_[--depth_].closer);
  }

  std::string& text_;
  bool ok_ = true;
  std::size_t depth_ = 0;
  std::array<Open, kMaxDepth + 1> open_;  // the walks nest at most kMaxDepth levels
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
