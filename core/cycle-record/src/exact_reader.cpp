// The exact reader of cycle-record JSON: the event-driven reader's events
// drive a small state machine over the schema, straight into the typed
// record, so no document is built in between; only free-form fields are
// built as json::Value. It reads every text and words the error of a
// refused one. Where a value goes is a typed pointer to its member, so each
// event is handled by the overload for that member's type.

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/json.h"
#include "kiv/common/json_sax.h"
#include "kiv/common/strings.h"
#include "kiv/cycle_record/cycle_record.h"
#include "kiv/cycle_record/schema.h"
#include "readers.h"

namespace kiv::cycle_record {

std::string default_context_name() { return "normal"; }

namespace {

// The value of an unknown key: read and dropped.
struct Skip {};

// Where the next value goes: the record, one of its members, or an element
// of one of its lists or maps.
using Target =
    std::variant<Skip, std::uint64_t*, std::uint32_t*, std::uint8_t*, double*, std::optional<double>*, bool*,
                 std::string*, std::optional<std::string>*, json::Value*, std::optional<json::Value>*, Bytes*,
                 std::vector<std::string>*, std::vector<double>*, std::optional<std::vector<double>>*,
                 std::map<std::string, std::vector<double>>*, std::map<std::string, double>*,
                 std::vector<GuardResultData>*, std::vector<ImageData>*, CycleRecordData*, GuardResultData*,
                 ImageData*>;

template <class T>
constexpr bool kFreeForm = std::is_same_v<T, json::Value> || std::is_same_v<T, std::optional<json::Value>>;

// What a value of type T must be, for messages.
template <class T>
std::string expected() {
  if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "a byte (integer 0 to 255)";
  else if constexpr (std::is_same_v<T, double>) return "a number";
  else if constexpr (std::is_same_v<T, std::optional<double>>) return "a number or null";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return "a string or null";
  else if constexpr (kFreeForm<T> || std::is_same_v<T, Skip>) return "any JSON value";
  else if constexpr (std::is_same_v<T, Bytes>) return "a string or an array of bytes";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "an array of strings";
  else if constexpr (std::is_same_v<T, std::vector<double>>) return "an array of numbers";
  else if constexpr (std::is_same_v<T, std::optional<std::vector<double>>>) return "an array of numbers or null";
  else if constexpr (std::is_same_v<T, std::map<std::string, std::vector<double>>>) return "an object of arrays of numbers";
  else if constexpr (std::is_same_v<T, std::map<std::string, double>>) return "an object of numbers";
  else if constexpr (ListValue<T>) return str_cat("an array of ", expected<typename T::value_type>());
  else return str_cat("struct ", Schema<T>::name);
}

template <Record S>
std::string expected_elements() {
  return str_cat("struct ", Schema<S>::name, " with ", kFieldCount<S>, " elements");
}

template <Record S>
Target field_target(S& record, std::size_t index) {
  return visit_field<S>(index, [&](const auto& field) -> Target { return &field.of(record); });
}

template <class T>
bool fits(std::uint64_t u) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return true;
  } else {
    return u <= std::numeric_limits<T>::max();
  }
}

// An integer beyond the 64-bit ranges, not a fraction, an exponent or the
// NaN and Infinity of the text json.dumps makes.
bool is_integer_token(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  return !token.empty() && token[0] >= '0' && token[0] <= '9' && token.find_first_of(".eE") == std::string_view::npos;
}

// A record, list or map being read.
struct Frame {
  explicit Frame(Target c, bool array = false) : container(c), array_form(array) {}
  Target container;
  bool array_form = false;  // a record given as an array
  bool keyed = false;       // object forms: a key was read
  std::uint32_t index = 0;  // record: next array element, or the field after the last key
  std::uint64_t seen = 0;   // record, object form: fields given so far
  Target pending;           // object forms: where the value of the last key goes
  std::string_view key;     // object forms: the last key, in the reader's copy of the text
};

// Appends one step of a path: `.name` (no dot first), or `["name"]` for a
// name that would not read back as one step.
void append_step(std::string& path, std::string_view name) {
  const bool plain = !name.empty() && name.find_first_of(".[]\"\\ ") == std::string_view::npos;
  if (plain) {
    if (!path.empty()) path += '.';
    path += name;
    return;
  }
  path += "[\"";
  for (char c : name) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  path += "\"]";
}

class RecordHandler : public json::SaxHandlerBase {
 public:
  RecordHandler() { frames_.reserve(8); }

  CycleRecordData take() { return std::move(record_); }

  // The failure named by where it lies in the record instead of in the text:
  // "guard_results[0].cycle_id: missing field".
  std::string failure_by_path() const {
    return failure_path_.empty() ? failure_by_path_ : str_cat(failure_path_, ": ", failure_by_path_);
  }

  bool Null() {
    if (diverted()) return divert_scalar(nullptr);
    return with_next([&]<class T>(T* at) {
      if constexpr (std::is_same_v<T, json::Value>) {
        set_json(at, nullptr);
        return true;
      } else if constexpr (OptionalValue<T>) {
        at->reset();
        return true;
      } else {
        return wrong_type<T>("null");
      }
    });
  }

  bool Bool(bool b) {
    if (diverted()) return divert_scalar(b);
    return with_next([&]<class T>(T* at) {
      if constexpr (std::is_same_v<T, bool>) {
        *at = b;
        return true;
      } else if constexpr (kFreeForm<T>) {
        set_json(at, b);
        return true;
      } else {
        return wrong_type<T>(b ? "boolean true" : "boolean false");
      }
    });
  }

  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }

  bool Uint64(std::uint64_t u) {
    if (diverted()) return divert_scalar(u);
    return integer(u);
  }

  bool Int64(std::int64_t i) {
    if (i >= 0) return Uint64(static_cast<std::uint64_t>(i));
    if (diverted()) return divert_scalar(i);
    return integer(i);
  }

  bool Double(double d) {
    if (diverted()) return divert_scalar(d);
    return with_next([&]<class T>(T* at) {
      if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
        *at = d;
        return true;
      } else if constexpr (kFreeForm<T>) {
        set_json(at, d);
        return true;
      } else {
        // Integers beyond the 64-bit ranges arrive as floats.
        if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
          if (is_integer_token(token_)) return out_of_range<T>();
        }
        return wrong_type<T>(str_cat("number ", token_));
      }
    });
  }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    token_ = std::string_view(s, n);
    return number(*this, s, n);
  }

  bool String(const char* data, rapidjson::SizeType size, bool) {
    if (!checked_string(data, size)) return false;
    if (diverted()) return divert_scalar(std::string(data, size));
    return with_next([&]<class T>(T* at) {
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
        *at = std::string(data, size);
        return true;
      } else if constexpr (std::is_same_v<T, Bytes>) {
        // The string's bytes after unescaping, UTF-8 and all.
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        at->assign(bytes, bytes + size);
        return true;
      } else if constexpr (kFreeForm<T>) {
        set_json(at, std::string(data, size));
        return true;
      } else {
        return wrong_type<T>("string");
      }
    });
  }

  bool Key(const char* data, rapidjson::SizeType size, bool) {
    if (!checked_string(data, size)) return false;
    if (skip_from_ != 0) return true;
    if (in_json_) {
      builder_.key(data, size);
      return true;
    }
    Frame& top = frames_.back();
    const std::string_view key(data, size);
    return std::visit(
        [&]<class C>(C container) {
          if constexpr (std::is_pointer_v<C>) {
            using T = std::remove_pointer_t<C>;
            top.keyed = true;
            top.key = key;
            if constexpr (MapValue<T>) {
              auto& value = (*container)[std::string(key)];
              value = {};  // of a repeated key the last value wins
              top.pending = &value;
              return true;
            } else if constexpr (Record<T>) {
              const std::size_t i = find_field<T>(key, top.index);
              if (i == kFieldCount<T>) {
                top.pending = Skip{};
                return true;
              }
              const std::uint64_t bit = std::uint64_t{1} << i;
              if (top.seen & bit) return fail_token(str_cat("duplicate field `", key, "`"), "duplicate field");
              top.seen |= bit;
              top.index = static_cast<std::uint32_t>(i + 1);
              top.pending = field_target(*container, i);
              return true;
            }
          }
          return false;  // keys come only inside objects: records and maps
        },
        top.container);
  }

  bool StartObject() { return start(false); }
  bool StartArray() { return start(true); }

  bool EndObject(rapidjson::SizeType) { return end(false); }
  bool EndArray(rapidjson::SizeType) { return end(true); }

 private:
  // Calls take(T* at) with where the next value goes; the value of an
  // unknown key is dropped.
  template <class Take>
  bool with_next(Take&& take, bool at_bracket = false) {
    Target next;
    if (!next_target(next, at_bracket)) return false;
    return std::visit(
        [&]<class C>(C at) {
          if constexpr (std::is_same_v<C, Skip>) {
            return true;
          } else {
            return take(at);
          }
        },
        next);
  }

  // The end of an array or object: a record read whole must have all its
  // required fields, or as an array its fewest elements.
  bool end(bool array) {
    --depth_;
    if (end_diverted(array)) return true;
    const Frame top = std::move(frames_.back());
    frames_.pop_back();
    // A failure of the record itself lies where the record is, in its parent.
    return std::visit(
        [&]<class C>(C) {
          if constexpr (std::is_pointer_v<C> && Record<std::remove_pointer_t<C>>) {
            using S = std::remove_pointer_t<C>;
            if (array && top.index < kMinElements<S>) {
              return fail_bracket(str_cat("invalid length ", top.index, ", expected ", expected_elements<S>()));
            }
            const std::uint64_t missing = array ? 0 : kRequiredFields<S> & ~top.seen;
            if (missing != 0) {
              const std::size_t first = static_cast<std::size_t>(std::countr_zero(missing));
              return fail_bracket(str_cat("missing field `", kFieldNames<S>[first], "`"), "missing field",
                                  kFieldNames<S>[first]);
            }
          }
          return true;
        },
        top.container);
  }

  // An integer event: unsigned, or signed below 0.
  template <class V>
  bool integer(V v) {
    return with_next([&]<class T>(T* at) {
      if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
        if constexpr (std::is_signed_v<V>) {
          return out_of_range<T>();
        } else {
          if (!fits<T>(v)) return out_of_range<T>();
          *at = static_cast<T>(v);
          return true;
        }
      } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
        *at = static_cast<double>(v);
        return true;
      } else if constexpr (kFreeForm<T>) {
        set_json(at, v);
        return true;
      } else {
        return wrong_type<T>(str_cat("integer ", token_));
      }
    });
  }

  // Stores a scalar in a free-form field (emplacing the alternative directly).
  template <class T, class V>
  void set_json(T* at, V&& v) {
    json::Value& target = [&]() -> json::Value& {
      if constexpr (std::is_same_v<T, json::Value>) {
        return *at;
      } else {
        return at->emplace();
      }
    }();
    target.storage().template emplace<std::decay_t<V>>(std::forward<V>(v));
  }

  template <class T>
  bool wrong_type(std::string_view found) {
    return fail_token(str_cat("invalid type: ", found, ", expected ", expected<T>()));
  }
  template <class T>
  bool wrong_type_at_bracket(std::string_view found) {
    return fail_bracket(str_cat("invalid type: ", found, ", expected ", expected<T>()));
  }
  template <class T>
  bool out_of_range() {
    return fail_token(str_cat("integer ", token_, " out of range, expected ", expected<T>()));
  }

  // Values of unknown keys are skipped; free-form fields go to the builder.
  bool diverted() const { return skip_from_ != 0 || in_json_; }

  template <class T>
  bool divert_scalar(T&& value) {
    if (in_json_) {
      builder_.put(json::Value(std::forward<T>(value)));
      if (builder_.done()) finish_json();
    }
    return true;
  }

  // Handles the end of an array or object inside a diverted value; false when
  // the end belongs to one of our own frames.
  bool end_diverted(bool array) {
    if (skip_from_ != 0) {
      if (depth_ < skip_from_) skip_from_ = 0;
      return true;
    }
    if (in_json_) {
      if (array) {
        builder_.end_array();
      } else {
        builder_.end_object();
      }
      if (builder_.done()) finish_json();
      return true;
    }
    return false;
  }

  void finish_json() {
    in_json_ = false;
    std::visit(
        [&]<class C>(C at) {
          if constexpr (std::is_same_v<C, json::Value*>) {
            *at = builder_.take();
          } else if constexpr (std::is_same_v<C, std::optional<json::Value>*>) {
            at->emplace(builder_.take());
          }
        },
        json_target_);
  }

  // Finds where the next value goes, growing the list it belongs to if any.
  bool next_target(Target& next, bool at_bracket) {
    if (frames_.empty()) {
      next = &record_;
      return true;
    }
    Frame& top = frames_.back();
    return std::visit(
        [&]<class C>(C container) {
          if constexpr (std::is_pointer_v<C>) {
            using T = std::remove_pointer_t<C>;
            if constexpr (ListValue<T>) {
              next = &container->emplace_back();
              return true;
            } else if constexpr (Record<T>) {
              if (!top.array_form) {
                next = top.pending;
                return true;
              }
              if (top.index == kFieldCount<T>) {
                ++top.index;  // the extra element is where the failure lies
                std::string what = str_cat("too many elements, expected ", expected_elements<T>());
                return at_bracket ? fail_bracket(std::move(what)) : fail_token(std::move(what));
              }
              next = field_target(*container, top.index++);
              return true;
            }
          }
          next = top.pending;  // a map: the value of the last key
          return true;
        },
        top.container);
  }

  bool start(bool array) {
    if (++depth_ > json::kMaxDepth) {
      return fail_bracket(str_cat("nesting deeper than ", json::kMaxDepth, " levels"));
    }
    if (skip_from_ != 0) return true;
    if (in_json_) {
      if (array) {
        builder_.start_array();
      } else {
        builder_.start_object();
      }
      return true;
    }
    Target next;
    if (!next_target(next, true)) return false;
    return std::visit(
        [&]<class C>(C at) {
          if constexpr (std::is_same_v<C, Skip>) {
            skip_from_ = depth_;
            return true;
          } else {
            using T = std::remove_pointer_t<C>;
            if constexpr (kFreeForm<T>) {
              in_json_ = true;
              json_target_ = at;
              builder_.reset();
              if (array) {
                builder_.start_array();
              } else {
                builder_.start_object();
              }
              return true;
            } else if constexpr (Record<T>) {
              frames_.push_back(Frame{at, array});
              return true;
            } else if constexpr (MapValue<T>) {
              if (array) return wrong_type_at_bracket<T>("array");
              frames_.push_back(Frame{at});
              return true;
            } else if constexpr (ListValue<T> || std::is_same_v<T, std::optional<std::vector<double>>>) {
              if (!array) return wrong_type_at_bracket<T>("object");
              auto& list = [&]() -> auto& {
                if constexpr (ListValue<T>) {
                  return *at;
                } else {
                  return at->emplace();
                }
              }();
              list.clear();
              using Element = typename std::remove_reference_t<decltype(list)>::value_type;
              // Joint vectors are short, a dozen guards usual: start with
              // room for them rather than grow one by one.
              if constexpr (std::is_same_v<Element, double>) list.reserve(8);
              if constexpr (std::is_same_v<Element, GuardResultData>) list.reserve(16);
              frames_.push_back(Frame{&list});
              return true;
            } else {
              return wrong_type_at_bracket<T>(array ? "array" : "object");
            }
          }
        },
        next);
  }

  // The path of the value being read: one step per frame, each the place in
  // it of the value being read there (its last key, its last element).
  std::string current_path() const {
    std::string path;
    for (const Frame& f : frames_) {
      std::visit(
          [&]<class C>(C container) {
            if constexpr (std::is_pointer_v<C>) {
              using T = std::remove_pointer_t<C>;
              if constexpr (ListValue<T>) {
                if (!container->empty()) path += str_cat("[", container->size() - 1, "]");
              } else if constexpr (Record<T>) {
                if (f.array_form) {
                  if (f.index > kFieldCount<T>) {
                    path += str_cat("[", f.index - 1, "]");
                  } else if (f.index > 0) {
                    append_step(path, kFieldNames<T>[f.index - 1]);
                  }
                } else if (f.keyed) {
                  append_step(path, f.key);
                }
              } else if (f.keyed) {
                append_step(path, f.key);
              }
            }
          },
          f.container);
    }
    return path;
  }

  // The fail functions of the base, noting the failure's path as well; a
  // failure about a field (`field`) names it in the path, not in the text.
  bool fail_token(std::string what, std::string_view by_path = {}) {
    note_path(what, by_path, {});
    return fail_after_token(std::move(what));
  }
  bool fail_bracket(std::string what, std::string_view by_path = {}, std::string_view field = {}) {
    note_path(what, by_path, field);
    return fail_at_bracket(std::move(what));
  }
  void note_path(const std::string& what, std::string_view by_path, std::string_view field) {
    failure_path_ = current_path();
    if (!field.empty()) append_step(failure_path_, field);
    failure_by_path_ = by_path.empty() ? what : std::string(by_path);
  }

  bool checked_string(const char* data, std::size_t size) {
    if (check_string(data, size)) return true;
    // The text is UTF-8 where it is read by path (json.dumps escapes the
    // rest), so the bad bytes came from an escape.
    failure_path_ = current_path();
    failure_by_path_ = json::kLoneSurrogate;
    return false;
  }

  CycleRecordData record_;
  std::string failure_path_;     // where the failure lies, by path
  std::string failure_by_path_;  // what it is, said beside the path
  std::string_view token_;  // the number token just read, for messages
  std::vector<Frame> frames_;
  unsigned depth_ = 0;
  unsigned skip_from_ = 0;  // depth at which a skipped array or object began; 0 if none
  bool in_json_ = false;
  Target json_target_;
  json::ValueBuilder builder_;
};

}  // namespace

Result<CycleRecordData> read_exact(std::string_view text) {
  RecordHandler handler;
  if (auto r = json::read_sax(text, handler); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return handler.take();
}

Result<CycleRecordData> read_exact_by_path(std::string_view text) {
  RecordHandler handler;
  if (auto r = json::read_sax<json::kReadFlags | rapidjson::kParseNanAndInfFlag>(text, handler); !r) {
    if (handler.failed()) return fail(handler.failure_by_path());
    return std::unexpected(std::move(r.error()));
  }
  return handler.take();
}

}  // namespace kiv::cycle_record
