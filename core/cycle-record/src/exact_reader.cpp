// Reads cycle-record JSON straight into CycleRecordData: the reader's events
// drive a small state machine over the field tables below, so no document is
// built in between. Only the free-form fields are built as json::Value.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/common/json_sax.h"
#include "kiv/common/strings.h"
#include "kiv/cycle_record/cycle_record.h"
#include "schema.h"

namespace kiv::cycle_record {

std::string default_context_name() { return "normal"; }

namespace {

using namespace record_fields;

std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::U64: return "an unsigned 64-bit integer";
    case Kind::U32: return "an unsigned 32-bit integer";
    case Kind::F64: return "a number";
    case Kind::OptF64: return "a number or null";
    case Kind::Bool: return "a boolean";
    case Kind::Str: return "a string";
    case Kind::OptStr: return "a string or null";
    case Kind::Json:
    case Kind::OptJson:
    case Kind::Skip: return "any JSON value";
    case Kind::Bytes: return "a string or an array of bytes";
    case Kind::Byte: return "a byte (integer 0 to 255)";
    case Kind::StrList: return "an array of strings";
    case Kind::F64List: return "an array of numbers";
    case Kind::OptF64List: return "an array of numbers or null";
    case Kind::ListMap: return "an object of arrays of numbers";
    case Kind::F64Map: return "an object of numbers";
    case Kind::GuardList: return "an array of struct GuardResultData";
    case Kind::ImageList: return "an array of struct ImageData";
    case Kind::Record: return "struct CycleRecordData";
    case Kind::Guard: return "struct GuardResultData";
    case Kind::Image: return "struct ImageData";
  }
  return "a value";
}

bool is_integer_token(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// Where the next value goes.
struct Slot {
  Kind kind = Kind::Skip;
  void* target = nullptr;
};

enum class FrameType : std::uint8_t { Struct, List, Map };

struct Frame {
  FrameType type;
  Kind kind;  // Struct: which record; List: element kind; Map: value kind
  void* target;
  bool array_form = false;
  std::uint32_t index = 0;  // struct: next array element, or the field after the last key
  std::uint64_t seen = 0;   // struct object form: fields given so far
  Slot pending;             // object forms: where the value of the last key goes
};

class RecordHandler : public json::SaxHandlerBase {
 public:
  RecordHandler() { frames_.reserve(8); }

  CycleRecordData take() { return std::move(record_); }

  bool Null() {
    if (diverted()) return divert_scalar(nullptr);
    Slot s;
    if (!next_slot(s)) return false;
    switch (s.kind) {
      case Kind::OptF64: as<std::optional<double>>(s).reset(); return true;
      case Kind::OptStr: as<std::optional<std::string>>(s).reset(); return true;
      case Kind::OptF64List: as<std::optional<std::vector<double>>>(s).reset(); return true;
      case Kind::OptJson: as<std::optional<json::Value>>(s).reset(); return true;
      case Kind::Json: set_json(s, nullptr); return true;
      case Kind::Skip: return true;
      default: return wrong_type(s.kind, "null");
    }
  }

  bool Bool(bool b) {
    if (diverted()) return divert_scalar(b);
    Slot s;
    if (!next_slot(s)) return false;
    switch (s.kind) {
      case Kind::Bool: as<bool>(s) = b; return true;
      case Kind::Json:
      case Kind::OptJson: set_json(s, b); return true;
      case Kind::Skip: return true;
      default: return wrong_type(s.kind, b ? "boolean true" : "boolean false");
    }
  }

  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }

  bool Uint64(std::uint64_t u) {
    if (diverted()) return divert_scalar(u);
    Slot s;
    if (!next_slot(s)) return false;
    switch (s.kind) {
      case Kind::U64: as<std::uint64_t>(s) = u; return true;
      case Kind::U32:
        if (u > UINT32_MAX) return out_of_range(s.kind);
        as<std::uint32_t>(s) = static_cast<std::uint32_t>(u);
        return true;
      case Kind::Byte:
        if (u > 255) return out_of_range(s.kind);
        as<std::uint8_t>(s) = static_cast<std::uint8_t>(u);
        return true;
      case Kind::F64: as<double>(s) = static_cast<double>(u); return true;
      case Kind::OptF64: as<std::optional<double>>(s) = static_cast<double>(u); return true;
      case Kind::Json:
      case Kind::OptJson: set_json(s, u); return true;
      case Kind::Skip: return true;
      default: return wrong_type(s.kind, str_cat("integer ", token()));
    }
  }

  bool Int64(std::int64_t i) {
    if (i >= 0) return Uint64(static_cast<std::uint64_t>(i));
    if (diverted()) return divert_scalar(i);
    Slot s;
    if (!next_slot(s)) return false;
    switch (s.kind) {
      case Kind::U64:
      case Kind::U32:
      case Kind::Byte: return out_of_range(s.kind);
      case Kind::F64: as<double>(s) = static_cast<double>(i); return true;
      case Kind::OptF64: as<std::optional<double>>(s) = static_cast<double>(i); return true;
      case Kind::Json:
      case Kind::OptJson: set_json(s, i); return true;
      case Kind::Skip: return true;
      default: return wrong_type(s.kind, str_cat("integer ", token()));
    }
  }

  bool Double(double d) {
    if (diverted()) return divert_scalar(d);
    Slot s;
    if (!next_slot(s)) return false;
    switch (s.kind) {
      case Kind::F64: as<double>(s) = d; return true;
      case Kind::OptF64: as<std::optional<double>>(s) = d; return true;
      case Kind::Json:
      case Kind::OptJson: set_json(s, d); return true;
      case Kind::Skip: return true;
      case Kind::U64:
      case Kind::U32:
      case Kind::Byte:
        // Integers beyond the 64-bit ranges arrive as floats.
        if (is_integer_token(token())) return out_of_range(s.kind);
        [[fallthrough]];
      default: return wrong_type(s.kind, str_cat("number ", token()));
    }
  }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    token_ = std::string_view(s, n);
    return number(*this, s, n);
  }

  bool String(const char* data, rapidjson::SizeType size, bool) {
    if (!check_string(data, size)) return false;
    if (diverted()) return divert_scalar(std::string(data, size));
    Slot s;
    if (!next_slot(s)) return false;
    switch (s.kind) {
      case Kind::Str: as<std::string>(s).assign(data, size); return true;
      case Kind::OptStr: as<std::optional<std::string>>(s).emplace(data, size); return true;
      case Kind::Bytes: {
        // The string's bytes after unescaping, UTF-8 and all.
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        as<Bytes>(s).assign(bytes, bytes + size);
        return true;
      }
      case Kind::Json:
      case Kind::OptJson: set_json(s, std::string(data, size)); return true;
      case Kind::Skip: return true;
      default: return wrong_type(s.kind, "string");
    }
  }

  bool Key(const char* data, rapidjson::SizeType size, bool) {
    if (!check_string(data, size)) return false;
    if (skip_from_ != 0) return true;
    if (in_json_) {
      builder_.key(data, size);
      return true;
    }
    Frame& top = frames_.back();
    std::string_view key(data, size);
    if (top.type == FrameType::Map) {
      if (top.kind == Kind::F64) {
        auto& map = *static_cast<std::map<std::string, double>*>(top.target);
        double& value = map[std::string(key)];
        value = 0.0;
        top.pending = {Kind::F64, &value};
      } else {
        auto& map = *static_cast<std::map<std::string, std::vector<double>>*>(top.target);
        std::vector<double>& value = map[std::string(key)];
        value.clear();  // of a repeated key the last value wins
        top.pending = {Kind::F64List, &value};
      }
      return true;
    }
    std::span<const Field> fields = struct_info(top.kind).fields;
    // Keys usually come in declared order; try the next field first.
    std::uint32_t i = top.index;
    if (i >= fields.size() || fields[i].name != key) {
      i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) {
        top.pending = {Kind::Skip, nullptr};
        return true;
      }
    }
    std::uint64_t bit = std::uint64_t{1} << i;
    if (top.seen & bit) return fail_after_token(str_cat("duplicate field `", key, "`"));
    top.seen |= bit;
    top.index = i + 1;
    top.pending = {fields[i].kind, fields[i].at(top.target)};
    return true;
  }

  bool StartObject() { return start(false); }
  bool StartArray() { return start(true); }

  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (end_diverted(false)) return true;
    const Frame& top = frames_.back();
    if (top.type == FrameType::Struct) {
      const std::span<const Field> fields = struct_info(top.kind).fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].need == Need::Required && !(top.seen & (std::uint64_t{1} << i))) {
          return fail_at_bracket(str_cat("missing field `", fields[i].name, "`"));
        }
      }
    }
    frames_.pop_back();
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    --depth_;
    if (end_diverted(true)) return true;
    const Frame& top = frames_.back();
    if (top.type == FrameType::Struct) {
      const StructInfo& info = struct_info(top.kind);
      if (top.index < info.min_elements) {
        return fail_at_bracket(
            str_cat("invalid length ", top.index, ", expected ", info.expected));
      }
    }
    frames_.pop_back();
    return true;
  }

 private:
  template <class T>
  static T& as(const Slot& s) {
    return *static_cast<T*>(s.target);
  }

  // Stores a scalar in a free-form field (emplacing the alternative directly).
  template <class T>
  void set_json(const Slot& s, T&& v) {
    json::Value& target = s.kind == Kind::Json ? as<json::Value>(s)
                                               : as<std::optional<json::Value>>(s).emplace();
    target.storage().template emplace<std::decay_t<T>>(std::forward<T>(v));
  }

  // The number token just read, for messages.
  std::string_view token() const { return token_; }

  bool wrong_type(Kind kind, std::string_view found) {
    return fail_after_token(str_cat("invalid type: ", found, ", expected ", expected_text(kind)));
  }
  bool wrong_type_at_bracket(Kind kind, std::string_view found) {
    return fail_at_bracket(str_cat("invalid type: ", found, ", expected ", expected_text(kind)));
  }
  bool out_of_range(Kind kind) {
    return fail_after_token(
        str_cat("integer ", token(), " out of range, expected ", expected_text(kind)));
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
    if (json_slot_.kind == Kind::Json) {
      as<json::Value>(json_slot_) = builder_.take();
    } else {
      as<std::optional<json::Value>>(json_slot_).emplace(builder_.take());
    }
  }

  // Finds where the next value goes, growing the list it belongs to if any.
  bool next_slot(Slot& slot, bool at_bracket = false) {
    if (frames_.empty()) {
      slot = {Kind::Record, &record_};
      return true;
    }
    Frame& top = frames_.back();
    switch (top.type) {
      case FrameType::Map:
        slot = top.pending;
        return true;
      case FrameType::Struct:
        if (!top.array_form) {
          slot = top.pending;
          return true;
        } else {
          const StructInfo& info = struct_info(top.kind);
          if (top.index == info.fields.size()) {
            std::string what = str_cat("too many elements, expected ", info.expected);
            return at_bracket ? fail_at_bracket(std::move(what)) : fail_after_token(std::move(what));
          }
          const Field& field = info.fields[top.index++];
          slot = {field.kind, field.at(top.target)};
          return true;
        }
      case FrameType::List:
        slot.kind = top.kind;
        switch (top.kind) {
          case Kind::F64:
            slot.target = &static_cast<std::vector<double>*>(top.target)->emplace_back();
            break;
          case Kind::Str:
            slot.target = &static_cast<std::vector<std::string>*>(top.target)->emplace_back();
            break;
          case Kind::Byte:
            slot.target = &static_cast<Bytes*>(top.target)->emplace_back();
            break;
          case Kind::Guard:
            slot.target = &static_cast<std::vector<GuardResultData>*>(top.target)->emplace_back();
            break;
          default:
            slot.target = &static_cast<std::vector<ImageData>*>(top.target)->emplace_back();
            break;
        }
        return true;
    }
    return true;
  }

  void push_frame(FrameType type, Kind kind, void* target, bool array_form = false) {
    frames_.push_back(Frame{type, kind, target, array_form, 0, 0, Slot{}});
  }

  bool start(bool array) {
    if (++depth_ > kMaxDepth) {
      return fail_at_bracket(str_cat("nesting deeper than ", kMaxDepth, " levels"));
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
    Slot s;
    if (!next_slot(s, true)) return false;
    switch (s.kind) {
      case Kind::Skip:
        skip_from_ = depth_;
        return true;
      case Kind::Json:
      case Kind::OptJson:
        in_json_ = true;
        json_slot_ = s;
        builder_.reset();
        if (array) {
          builder_.start_array();
        } else {
          builder_.start_object();
        }
        return true;
      case Kind::Record:
      case Kind::Guard:
      case Kind::Image:
        push_frame(FrameType::Struct, s.kind, s.target, array);
        return true;
      default:
        break;
    }
    if (!array) {
      if (s.kind == Kind::ListMap) {
        push_frame(FrameType::Map, Kind::F64List, s.target);
        return true;
      }
      if (s.kind == Kind::F64Map) {
        push_frame(FrameType::Map, Kind::F64, s.target);
        return true;
      }
      return wrong_type_at_bracket(s.kind, "object");
    }
    switch (s.kind) {
      case Kind::StrList:
        push_frame(FrameType::List, Kind::Str, s.target);
        return true;
      case Kind::F64List:
      case Kind::OptF64List: {
        auto& list = s.kind == Kind::F64List
                         ? as<std::vector<double>>(s)
                         : as<std::optional<std::vector<double>>>(s).emplace();
        // Joint vectors are short; start with room for a typical arm.
        list.reserve(8);
        push_frame(FrameType::List, Kind::F64, &list);
        return true;
      }
      case Kind::GuardList:
        // A dozen guards is usual; growing one by one would move them repeatedly.
        static_cast<std::vector<GuardResultData>*>(s.target)->reserve(16);
        push_frame(FrameType::List, Kind::Guard, s.target);
        return true;
      case Kind::ImageList:
        push_frame(FrameType::List, Kind::Image, s.target);
        return true;
      case Kind::Bytes:
        as<Bytes>(s).clear();
        push_frame(FrameType::List, Kind::Byte, s.target);
        return true;
      default:
        return wrong_type_at_bracket(s.kind, "array");
    }
  }

  CycleRecordData record_;
  std::string_view token_;
  std::vector<Frame> frames_;
  unsigned depth_ = 0;
  unsigned skip_from_ = 0;  // depth at which a skipped array or object began; 0 if none
  bool in_json_ = false;
  Slot json_slot_;
  json::ValueBuilder builder_;
};

}  // namespace

namespace record_fields {

Result<CycleRecordData> read_strict(std::string_view text) {
  RecordHandler handler;
  if (auto r = json::read_sax(text, handler); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return handler.take();
}

}  // namespace record_fields

Result<CycleRecordData> parse_cycle_record(std::string_view text) {
  // The fast reader takes the usual, valid record; anything else is read by
  // the event reader, which gives the exact error.
  if (auto record = record_fields::read_fast(text)) return std::move(*record);
  return record_fields::read_strict(text);
}

Result<EncodedCycle> encode_cycle_text(std::string_view text) {
  if (auto cycle = record_fields::encode_fast(text)) return std::move(*cycle);
  auto record = parse_cycle_record(text);
  if (!record) return std::unexpected(std::move(record.error()));
  return encode_cycle(std::move(*record));
}

}  // namespace kiv::cycle_record
