#include "cycle_record_dict.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "json_convert.h"
#include "kiv/common/strings.h"
#include "kiv/cycle_record/record_walk.h"
#include "kiv/cycle_record/schema.h"
#include "python_values.h"
#include "ref.h"

namespace kiv::py {
namespace {

using cycle_record::CycleRecordData;
using cycle_record::EncodedCycle;

// The record walk's input over Python values, each read as the exact reader
// reads the text json.dumps makes of it (python_values.h). Bytes, which
// json.dumps refuses, are read in byte-string fields only.
class DictInput {
 public:
  using Value = PyObject*;
  using Array = PyObject*;   // an exact list or tuple
  using Object = PyObject*;  // an exact dict

  explicit DictInput(values::Walk& free) : free_(free) {}

  static bool is_null(Value v) { return v == Py_None; }

  static bool unsigned_integer(Value v, std::uint64_t& out) {
    values::Integer n;
    if (!values::integer(v, n) || n.negative) return false;
    out = n.u;
    return true;
  }

  static bool number(Value v, double& out) {
    if (PyFloat_CheckExact(v)) return values::real(v, out);
    values::Integer n;
    if (!values::integer(v, n)) return false;
    // The reader turns an integer token in a float field into the nearest double just so.
    out = n.negative ? static_cast<double>(n.i) : static_cast<double>(n.u);
    return true;
  }

  static bool boolean(Value v, bool& out) {
    if (v != Py_True && v != Py_False) return false;
    out = v == Py_True;
    return true;
  }

  static bool string(Value v, std::string_view& out) { return values::text(v, out); }

  static bool byte_string(Value v, std::string_view& out) {
    if (!PyBytes_CheckExact(v)) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return values::cleared();
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }

  static bool array(Value v, Array& out) {
    if (!values::is_sequence(v)) return false;
    out = v;
    return true;
  }
  static std::size_t size(const Array& items) { return values::sequence_size(items); }
  template <class F>
  static bool items(const Array& items, F&& each) {
    const std::size_t n = values::sequence_size(items);
    for (std::size_t i = 0; i < n; ++i) {
      if (!each(values::sequence_item(items, i))) return false;
    }
    return true;
  }

  static bool object(Value v, Object& out) {
    if (!PyDict_CheckExact(v)) return false;
    out = v;
    return true;
  }
  template <class F>
  static bool entries(const Object& dict, F&& each) {
    return values::dict_entries(dict, std::forward<F>(each));
  }

  template <class Free>
  bool json(Value v, Free& out, typename Free::Place at, unsigned depth) {
    return free_.value(v, out, at, depth);
  }

 private:
  values::Walk& free_;
};

// Whether a value of type T can hold a byte string.
template <class T>
constexpr bool holds_bytes() {
  using namespace cycle_record;
  if constexpr (std::is_same_v<T, Bytes>) {
    return true;
  } else if constexpr (OptionalValue<T> || ListValue<T>) {
    return holds_bytes<typename T::value_type>();
  } else if constexpr (MapValue<T>) {
    return holds_bytes<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    bool any = false;
    for_each_field<T>([&](const auto& field, auto) {
      any = any || holds_bytes<typename std::remove_cvref_t<decltype(field)>::Type>();
      return true;
    });
    return any;
  } else {
    return false;
  }
}

// What a rewrite gives: nothing on a Python error, else the replacement, or
// an empty Ref when the value stays as it is.
using Rewritten = std::optional<Ref>;

template <class T>
bool replace_item(PyObject* v, std::size_t i, Ref& copy);

// `v`, read as a T, with each exact bytes value in a byte-string field
// replaced by the list of its ints, for json.dumps, which refuses bytes.
// Containers on the way to a replacement are copied; the caller's record is
// never changed. Anything of another shape is left for json.dumps to judge.
template <class T>
Rewritten bytes_as_lists(PyObject* v) {
  using namespace cycle_record;
  if constexpr (!holds_bytes<T>()) {
    return Ref();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!PyBytes_CheckExact(v)) return Ref();
    Ref list = Ref::steal(PySequence_List(v));
    if (!list) return std::nullopt;
    return list;
  } else if constexpr (OptionalValue<T>) {
    return bytes_as_lists<typename T::value_type>(v);
  } else if constexpr (ListValue<T>) {
    if (!values::is_sequence(v)) return Ref();
    Ref copy;
    for (std::size_t i = 0; i < values::sequence_size(v); ++i) {
      if (!replace_item<typename T::value_type>(v, i, copy)) return std::nullopt;
    }
    return copy;
  } else if constexpr (Record<T>) {
    Ref copy;
    if (values::is_sequence(v)) {
      for (std::size_t i = 0; i < values::sequence_size(v) && i < kFieldCount<T>; ++i) {
        const bool ok = visit_field<T>(i, [&](const auto& field) {
          return replace_item<typename std::remove_cvref_t<decltype(field)>::Type>(v, i, copy);
        });
        if (!ok) return std::nullopt;
      }
    } else if (PyDict_CheckExact(v)) {
      const bool ok = for_each_field<T>([&](const auto& field, auto) {
        using Type = typename std::remove_cvref_t<decltype(field)>::Type;
        if constexpr (!holds_bytes<Type>()) {
          return true;
        } else {
          Ref key = Ref::steal(PyUnicode_FromStringAndSize(field.name.data(),
                                                           static_cast<Py_ssize_t>(field.name.size())));
          if (!key) return false;
          PyObject* found = PyDict_GetItemWithError(v, key.get());  // borrowed
          if (found == nullptr) return PyErr_Occurred() == nullptr;
          Ref item = Ref::steal(Py_NewRef(found));
          Rewritten replaced = bytes_as_lists<Type>(item.get());
          if (!replaced) return false;
          if (!*replaced) return true;
          if (!copy) copy = Ref::steal(PyDict_Copy(v));
          return copy && PyDict_SetItem(copy.get(), key.get(), replaced->get()) == 0;
        }
      });
      if (!ok) return std::nullopt;
    }
    return copy;
  } else {
    static_assert(!MapValue<T>, "no map holds byte strings");
    return Ref();
  }
}

// Rewrites item i of the sequence `v` as a T; the first replacement turns
// `copy` into a list copy of `v`, which takes this and later replacements.
template <class T>
bool replace_item(PyObject* v, std::size_t i, Ref& copy) {
  if constexpr (!holds_bytes<T>()) {
    return true;
  } else {
    PyObject* found = values::sequence_item(v, i);  // borrowed
    if (found == nullptr) return false;
    Ref item = Ref::steal(Py_NewRef(found));
    Rewritten replaced = bytes_as_lists<T>(item.get());
    if (!replaced) return false;
    if (!*replaced) return true;
    if (!copy) copy = Ref::steal(PySequence_List(v));
    if (!copy) return false;
    return PyList_SetItem(copy.get(), static_cast<Py_ssize_t>(i), replaced->release()) == 0;
  }
}

// The road of json.dumps and the exact reader, for whatever the walk declined.
std::optional<EncodedCycle> encode_through_text(PyObject* record) {
  Rewritten replaced = bytes_as_lists<CycleRecordData>(record);
  if (!replaced) return std::nullopt;
  Ref text = json_dumps(*replaced ? replaced->get() : record);
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return std::nullopt;
  auto cycle = cycle_record::encode_cycle_text(std::string_view(utf8, static_cast<std::size_t>(size)));
  if (!cycle) {
    raise(PyExc_ValueError, str_cat("Failed to parse CycleRecord dict: ", cycle.error().message));
    return std::nullopt;
  }
  return std::move(*cycle);
}

}  // namespace

std::optional<EncodedCycle> encode_cycle_dict(PyObject* record) {
  // The encoding gets the room of the last one and a little more, as a
  // loop's records are alike, so that it is seldom grown and holds little to
  // spare in the queue; up to 64 KiB, as the text road gives, so that one
  // large record does not make every later one reserve as much.
  thread_local std::size_t room = 4096;
  constexpr std::size_t kMostRoom = std::size_t{1} << 16;
  cycle_record::MapEntries<DictInput> entries;
  values::Walk free;
  DictInput input(free);
  if (auto cycle = cycle_record::encode_record(input, record, entries, room)) {
    room = std::min(cycle->message.size() + cycle->message.size() / 8 + 64, kMostRoom);
    return cycle;
  }
  return encode_through_text(record);
}

}  // namespace kiv::py
