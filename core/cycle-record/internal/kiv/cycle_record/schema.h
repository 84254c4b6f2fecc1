#pragma once
// The schema of the cycle record: the fields of CycleRecordData,
// GuardResultData and ImageData, each written once, in declared order, with
// its key, whether a text may leave it out, and the member that holds it.
// What a field takes follows from the member's type. Every reader, walker
// and encoder of the record is driven by these tables; none lists the fields
// again.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/cycle_record/cycle_record.h"

namespace kiv::cycle_record {

// Whether a text may leave a field out. Optional and defaulted fields left
// out keep the value the record is constructed with; only defaulted ones may
// be left out at the end of an array form.
enum class Need : std::uint8_t { Required, Optional, Default };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class>
struct MemberPointer;
template <class S, class M>
struct MemberPointer<M S::*> {
  using Struct = S;
  using Type = M;
};
}  // namespace detail

// The shapes of member types that hold other values: an optional value, a
// list (Bytes among them), a map from string keys.
template <class T>
concept OptionalValue = detail::IsOptional<T>::value;
template <class T>
concept ListValue = detail::IsList<T>::value;
template <class T>
concept MapValue = detail::IsMap<T>::value;

// One field: its key, its need and the member that stores it.
template <auto Member>
struct Field {
  using Struct = typename detail::MemberPointer<decltype(Member)>::Struct;
  using Type = typename detail::MemberPointer<decltype(Member)>::Type;

  std::string_view name;
  Need need;

  static constexpr Type& of(Struct& s) { return s.*Member; }
  static constexpr const Type& of(const Struct& s) { return s.*Member; }
};

// The name and the fields of a record type.
template <class S>
struct Schema;

template <>
struct Schema<CycleRecordData> {
  using R = CycleRecordData;
  static constexpr std::string_view name = "CycleRecordData";
  static constexpr std::tuple fields{
      Field<&R::cycle_id>{"cycle_id", Need::Required},
      Field<&R::obs_timestamp>{"obs_timestamp", Need::Required},
      Field<&R::has_violation>{"has_violation", Need::Required},
      Field<&R::has_clamp>{"has_clamp", Need::Required},
      Field<&R::violated_layer_mask>{"violated_layer_mask", Need::Required},
      Field<&R::clamped_layer_mask>{"clamped_layer_mask", Need::Required},
      Field<&R::active_task>{"active_task", Need::Optional},
      Field<&R::active_boundaries>{"active_boundaries", Need::Required},
      Field<&R::active_cameras>{"active_cameras", Need::Default},
      Field<&R::obs_joint_positions>{"obs_joint_positions", Need::Required},
      Field<&R::obs_channels>{"obs_channels", Need::Required},
      Field<&R::action_positions>{"action_positions", Need::Required},
      Field<&R::action_velocities>{"action_velocities", Need::Optional},
      Field<&R::validated_positions>{"validated_positions", Need::Optional},
      Field<&R::validated_velocities>{"validated_velocities", Need::Optional},
      Field<&R::was_clamped>{"was_clamped", Need::Required},
      Field<&R::fallback_triggered>{"fallback_triggered", Need::Optional},
      Field<&R::active_context>{"active_context", Need::Default},
      Field<&R::context_severity>{"context_severity", Need::Default},
      Field<&R::context_event>{"context_event", Need::Default},
      Field<&R::guard_results>{"guard_results", Need::Required},
      Field<&R::latency_stages>{"latency_stages", Need::Required},
      Field<&R::latency_layers>{"latency_layers", Need::Required},
      Field<&R::latency_guards>{"latency_guards", Need::Required},
      Field<&R::image_data>{"image_data", Need::Required},
      Field<&R::config_version>{"config_version", Need::Default},
      Field<&R::failure_type>{"failure_type", Need::Default},
      Field<&R::failure_guard_names>{"failure_guard_names", Need::Default},
      Field<&R::failure_layers>{"failure_layers", Need::Default},
      Field<&R::failure_decisions>{"failure_decisions", Need::Default},
      Field<&R::failure_reasons>{"failure_reasons", Need::Default},
      Field<&R::failure_tuple>{"failure_tuple", Need::Default},
  };
};

template <>
struct Schema<GuardResultData> {
  using G = GuardResultData;
  static constexpr std::string_view name = "GuardResultData";
  static constexpr std::tuple fields{
      Field<&G::cycle_id>{"cycle_id", Need::Required},
      Field<&G::timestamp>{"timestamp", Need::Required},
      Field<&G::guard_name>{"guard_name", Need::Required},
      Field<&G::event_class>{"event_class", Need::Optional},
      Field<&G::layer>{"layer", Need::Required},
      Field<&G::decision>{"decision", Need::Required},
      Field<&G::decision_name>{"decision_name", Need::Required},
      Field<&G::reason>{"reason", Need::Required},
      Field<&G::latency_ms>{"latency_ms", Need::Optional},
      Field<&G::is_violation>{"is_violation", Need::Required},
      Field<&G::is_clamp>{"is_clamp", Need::Required},
      Field<&G::fault_source>{"fault_source", Need::Optional},
      Field<&G::metadata>{"metadata", Need::Default},
  };
};

template <>
struct Schema<ImageData> {
  using I = ImageData;
  static constexpr std::string_view name = "ImageData";
  static constexpr std::tuple fields{
      Field<&I::camera_name>{"camera_name", Need::Required},
      Field<&I::timestamp>{"timestamp", Need::Required},
      Field<&I::width>{"width", Need::Required},
      Field<&I::height>{"height", Need::Required},
      Field<&I::data>{"data", Need::Required},
  };
};

// A type with a schema: read from a JSON object or array, written as a map.
template <class S>
concept Record = requires { Schema<S>::fields; };

template <Record S>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(Schema<S>::fields)>>;

// Calls f(field, index) for each field in declared order, the index as a
// std::integral_constant, while f returns true; true when every call did.
template <Record S, class F>
constexpr bool for_each_field(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::get<I>(Schema<S>::fields), std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<kFieldCount<S>>{});
}

// f(field) for the field at a run-time index (below kFieldCount<S>).
template <Record S, class F>
constexpr decltype(auto) visit_field(std::size_t index, F&& f) {
  using Out = decltype(f(std::get<0>(Schema<S>::fields)));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Out {
    constexpr Out (*calls[])(F&) = {[](F& g) -> Out { return g(std::get<I>(Schema<S>::fields)); }...};
    return calls[index](f);
  }(std::make_index_sequence<kFieldCount<S>>{});
}

template <Record S>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.name...}; },
    Schema<S>::fields);

// The index of the field named `key`, or kFieldCount<S> for an unknown key.
// Keys usually come in declared order, so the field at `next` is tried first.
template <Record S>
constexpr std::size_t find_field(std::string_view key, std::size_t next = 0) {
  const auto& names = kFieldNames<S>;
  if (next < names.size() && names[next] == key) return next;
  std::size_t i = 0;
  while (i < names.size() && names[i] != key) ++i;
  return i;
}

// The index of the field stored in `Member`.
template <auto Member>
inline constexpr std::size_t kFieldIndex = [] {
  using S = typename Field<Member>::Struct;
  std::size_t found = kFieldCount<S>;
  for_each_field<S>([&]<auto M>(const Field<M>&, auto index) {
    if constexpr (std::is_same_v<decltype(M), decltype(Member)>) {
      if (M == Member) found = index;
    }
    return true;
  });
  return found;
}();

// One bit per field, in declared order; the seen fields of a record fit in
// one 64-bit mask.
template <Record S>
inline constexpr std::uint64_t kRequiredFields = [] {
  static_assert(kFieldCount<S> <= 64, "fields given are kept in one 64-bit mask");
  std::uint64_t mask = 0;
  for_each_field<S>([&](const auto& field, auto index) {
    if (field.need == Need::Required) mask |= std::uint64_t{1} << index;
    return true;
  });
  return mask;
}();

// The fewest elements of the array form: every field but the defaulted ones
// at the end.
template <Record S>
inline constexpr std::size_t kMinElements = [] {
  std::size_t min = 0;
  for_each_field<S>([&](const auto& field, auto index) {
    if (field.need != Need::Default) min = index + 1;
    return true;
  });
  return min;
}();

// A record constructed with every default: what a field left out keeps.
template <Record S>
const S& default_record() {
  static const S record;
  return record;
}

// The values that one JSON object (or any other map of keys to values)
// gives for the fields of S, each in the slot of its field; `given` marks the
// slots filled. The array form fills the first slots in order.
template <Record S, class V>
struct FieldValues {
  std::array<V, kFieldCount<S>> slots{};
  std::uint64_t given = 0;

  bool has(std::size_t i) const { return (given >> i & 1) != 0; }
};

// Puts the entries of one object into their fields' slots, one at a time.
template <Record S, class V>
class FieldCollector {
 public:
  enum class Taken : std::uint8_t { Field, Unknown, Repeated };

  explicit FieldCollector(FieldValues<S, V>& values) : values_(values) {}

  Taken take(std::string_view key, V value) {
    const std::size_t i = find_field<S>(key, next_);
    if (i == kFieldCount<S>) return Taken::Unknown;
    if (values_.has(i)) return Taken::Repeated;
    values_.given |= std::uint64_t{1} << i;
    values_.slots[i] = value;
    next_ = i + 1;
    return Taken::Field;
  }
  // Whether every required field was given.
  bool complete() const { return (values_.given & kRequiredFields<S>) == kRequiredFields<S>; }

 private:
  FieldValues<S, V>& values_;
  std::size_t next_ = 0;
};

}  // namespace kiv::cycle_record
