#pragma once
// The field tables of the three record types, shared by the two readers of
// cycle-record JSON: the event reader (exact errors) and the fast reader of
// the accepting path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/common/error.h"
#include "kiv/cycle_record/cycle_record.h"

namespace kiv::cycle_record::record_fields {

inline constexpr unsigned kMaxDepth = 127;

// What a value read at a given place must be.
enum class Kind : std::uint8_t {
  U64, U32, F64, OptF64, Bool, Str, OptStr, Json, OptJson, Bytes,
  Byte,  // one element of a byte array
  StrList, F64List, OptF64List, ListMap, F64Map, GuardList, ImageList,
  Record, Guard, Image,
  Skip,  // value of an unknown key
};

// Whether a missing key is an error; optional and defaulted fields keep the
// value they were constructed with.
enum class Need : std::uint8_t { Required, Optional, Default };

struct Field {
  std::string_view name;
  Kind kind;
  Need need;
  void* (*at)(void*);
};

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
};

template <auto Member>
void* at(void* object) {
  using C = typename MemberOf<decltype(Member)>::Class;
  return &(static_cast<C*>(object)->*Member);
}

using R = CycleRecordData;
inline constexpr std::array kRecordFields{
    Field{"cycle_id", Kind::U64, Need::Required, at<&R::cycle_id>},
    Field{"obs_timestamp", Kind::F64, Need::Required, at<&R::obs_timestamp>},
    Field{"has_violation", Kind::Bool, Need::Required, at<&R::has_violation>},
    Field{"has_clamp", Kind::Bool, Need::Required, at<&R::has_clamp>},
    Field{"violated_layer_mask", Kind::U32, Need::Required, at<&R::violated_layer_mask>},
    Field{"clamped_layer_mask", Kind::U32, Need::Required, at<&R::clamped_layer_mask>},
    Field{"active_task", Kind::OptStr, Need::Optional, at<&R::active_task>},
    Field{"active_boundaries", Kind::StrList, Need::Required, at<&R::active_boundaries>},
    Field{"active_cameras", Kind::StrList, Need::Default, at<&R::active_cameras>},
    Field{"obs_joint_positions", Kind::F64List, Need::Required, at<&R::obs_joint_positions>},
    Field{"obs_channels", Kind::ListMap, Need::Required, at<&R::obs_channels>},
    Field{"action_positions", Kind::F64List, Need::Required, at<&R::action_positions>},
    Field{"action_velocities", Kind::OptF64List, Need::Optional, at<&R::action_velocities>},
    Field{"validated_positions", Kind::OptF64List, Need::Optional,
          at<&R::validated_positions>},
    Field{"validated_velocities", Kind::OptF64List, Need::Optional,
          at<&R::validated_velocities>},
    Field{"was_clamped", Kind::Bool, Need::Required, at<&R::was_clamped>},
    Field{"fallback_triggered", Kind::OptStr, Need::Optional, at<&R::fallback_triggered>},
    Field{"active_context", Kind::Str, Need::Default, at<&R::active_context>},
    Field{"context_severity", Kind::U32, Need::Default, at<&R::context_severity>},
    Field{"context_event", Kind::OptJson, Need::Default, at<&R::context_event>},
    Field{"guard_results", Kind::GuardList, Need::Required, at<&R::guard_results>},
    Field{"latency_stages", Kind::F64Map, Need::Required, at<&R::latency_stages>},
    Field{"latency_layers", Kind::F64Map, Need::Required, at<&R::latency_layers>},
    Field{"latency_guards", Kind::F64Map, Need::Required, at<&R::latency_guards>},
    Field{"image_data", Kind::ImageList, Need::Required, at<&R::image_data>},
    Field{"config_version", Kind::U64, Need::Default, at<&R::config_version>},
    Field{"failure_type", Kind::OptStr, Need::Default, at<&R::failure_type>},
    Field{"failure_guard_names", Kind::StrList, Need::Default, at<&R::failure_guard_names>},
    Field{"failure_layers", Kind::StrList, Need::Default, at<&R::failure_layers>},
    Field{"failure_decisions", Kind::StrList, Need::Default, at<&R::failure_decisions>},
    Field{"failure_reasons", Kind::StrList, Need::Default, at<&R::failure_reasons>},
    Field{"failure_tuple", Kind::OptJson, Need::Default, at<&R::failure_tuple>},
};

using G = GuardResultData;
inline constexpr std::array kGuardFields{
    Field{"cycle_id", Kind::U64, Need::Required, at<&G::cycle_id>},
    Field{"timestamp", Kind::F64, Need::Required, at<&G::timestamp>},
    Field{"guard_name", Kind::Str, Need::Required, at<&G::guard_name>},
    Field{"event_class", Kind::OptStr, Need::Optional, at<&G::event_class>},
    Field{"layer", Kind::U32, Need::Required, at<&G::layer>},
    Field{"decision", Kind::U32, Need::Required, at<&G::decision>},
    Field{"decision_name", Kind::Str, Need::Required, at<&G::decision_name>},
    Field{"reason", Kind::Str, Need::Required, at<&G::reason>},
    Field{"latency_ms", Kind::OptF64, Need::Optional, at<&G::latency_ms>},
    Field{"is_violation", Kind::Bool, Need::Required, at<&G::is_violation>},
    Field{"is_clamp", Kind::Bool, Need::Required, at<&G::is_clamp>},
    Field{"fault_source", Kind::OptStr, Need::Optional, at<&G::fault_source>},
    Field{"metadata", Kind::Json, Need::Default, at<&G::metadata>},
};

using I = ImageData;
inline constexpr std::array kImageFields{
    Field{"camera_name", Kind::Str, Need::Required, at<&I::camera_name>},
    Field{"timestamp", Kind::F64, Need::Required, at<&I::timestamp>},
    Field{"width", Kind::U32, Need::Required, at<&I::width>},
    Field{"height", Kind::U32, Need::Required, at<&I::height>},
    Field{"data", Kind::Bytes, Need::Required, at<&I::data>},
};

struct StructInfo {
  std::span<const Field> fields;
  // The array form may leave out only trailing fields with an explicit default.
  std::uint32_t min_elements;
  std::string_view expected;  // "struct X with N elements"
};

inline constexpr StructInfo kRecordInfo{kRecordFields, 25, "struct CycleRecordData with 32 elements"};
inline constexpr StructInfo kGuardInfo{kGuardFields, 12, "struct GuardResultData with 13 elements"};
inline constexpr StructInfo kImageInfo{kImageFields, 5, "struct ImageData with 5 elements"};

static_assert(kRecordFields.size() == 32 && kGuardFields.size() == 13 && kImageFields.size() == 5);
static_assert(kRecordFields.size() <= 64, "seen fields are kept in one 64-bit mask");

inline constexpr const StructInfo& struct_info(Kind kind) {
  return kind == Kind::Record ? kRecordInfo : kind == Kind::Guard ? kGuardInfo : kImageInfo;
}

// The event reader: every text, with the exact error for a refused one.
Result<CycleRecordData> read_strict(std::string_view text);

// The fast reader: the record when the text is a valid record, nothing when
// it is not or when the fast reader cannot tell (read_strict decides then).
// Whatever it accepts, read_strict accepts with the same result.
std::optional<CycleRecordData> read_fast(std::string_view text);

// The fast reader's twin that encodes as it reads: the record's encoding when
// the text is a valid record it takes on, nothing otherwise (read and encode
// the typed record then). Whatever it gives, encode_cycle(read_strict(text))
// gives too.
std::optional<EncodedCycle> encode_fast(std::string_view text);

}  // namespace kiv::cycle_record::record_fields
