#include "cycle_record_dict.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
// json.dumps refuses, are read in byte-string fields only; NaN and the
// infinities, which JSON cannot hold, are read as the floats they are.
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
    if (PyFloat_CheckExact(v)) {
      out = PyFloat_AsDouble(v);
      return true;
    }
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

static_assert(cycle_record::RecordInput<DictInput>);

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

// The rewrite reads containers as json.dumps does and calls nothing of the
// caller's objects that json.dumps would not call: a list or tuple (or a
// subclass) through PySequence_Fast, a dict through its entries, a dict
// subclass through items(); keys are compared by their text, never with
// __eq__ or __hash__.

// The items of a list or tuple (or a subclass), as json.dumps reads them: a
// list or tuple to index; nullptr with the error set.
Ref sequence_items(PyObject* v) { return Ref::steal(PySequence_Fast(v, "a sequence was expected")); }
std::size_t items_size(PyObject* fast) {
  return static_cast<std::size_t>(PyList_Check(fast) ? PyList_Size(fast) : PyTuple_Size(fast));
}
PyObject* item_at(PyObject* fast, std::size_t i) {  // borrowed
  const auto at = static_cast<Py_ssize_t>(i);
  return PyList_Check(fast) ? PyList_GetItem(fast, at) : PyTuple_GetItem(fast, at);
}

// The entries of a dict (or a subclass) as json.dumps reads them, in its
// order: (key, value) pairs, borrowed from the dict or from `held`.
bool dict_items(PyObject* dict, Ref& held, std::vector<std::pair<PyObject*, PyObject*>>& out) {
  if (PyDict_CheckExact(dict)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) out.emplace_back(key, value);
    return true;
  }
  held = Ref::steal(PyMapping_Items(dict));
  if (!held) return false;
  const std::size_t n = items_size(held.get());
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* pair = item_at(held.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      PyErr_SetString(PyExc_ValueError, "items() must return 2-tuples");
      return false;
    }
    out.emplace_back(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
  }
  return true;
}

// Whether a key is written by json.dumps as `name`: a str (or a subclass)
// with that text, compared without running any of its methods.
bool key_is(PyObject* key, std::string_view name) {
  if (!PyUnicode_Check(key)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) return values::cleared();  // a surrogate: not a field name
  return std::string_view(text, static_cast<std::size_t>(size)) == name;
}

// The key of the copy: the exact str that json.dumps writes for `key` (a str
// or a subclass as its text, True, False and None as "true", "false" and
// "null", an exact int or float as json.dumps writes it), which an exact
// dict takes without running code of the caller's. Empty, with no error
// set, for any other key: json.dumps then judges the record as it is.
Ref plain_key(PyObject* key) {
  if (PyUnicode_CheckExact(key)) return Ref::steal(Py_NewRef(key));
  if (PyUnicode_Check(key)) return Ref::steal(PyUnicode_FromObject(key));
  if (key == Py_True) return Ref::steal(PyUnicode_FromString("true"));
  if (key == Py_False) return Ref::steal(PyUnicode_FromString("false"));
  if (key == Py_None) return Ref::steal(PyUnicode_FromString("null"));
  if (PyLong_CheckExact(key)) return Ref::steal(PyObject_Str(key));
  if (PyFloat_CheckExact(key)) {
    const double d = PyFloat_AsDouble(key);
    if (std::isnan(d)) return Ref::steal(PyUnicode_FromString("NaN"));
    if (std::isinf(d)) return Ref::steal(PyUnicode_FromString(d > 0 ? "Infinity" : "-Infinity"));
    return Ref::steal(PyObject_Repr(key));
  }
  return Ref();
}

template <class T>
Rewritten bytes_as_lists(PyObject* v);

// The items of a sequence, each rewritten as T(i): a new list when one of
// them changed.
template <class TypeAt>
Rewritten rewrite_items(PyObject* v, std::size_t limit, TypeAt&& rewrite_at) {
  Ref fast = sequence_items(v);
  if (!fast) return std::nullopt;
  const std::size_t n = items_size(fast.get());
  Ref copy;
  for (std::size_t i = 0; i < n && i < limit; ++i) {
    Rewritten replaced = rewrite_at(i, item_at(fast.get(), i));
    if (!replaced) return std::nullopt;
    if (!*replaced) continue;
    if (!copy) {
      copy = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
      if (!copy) return std::nullopt;
      for (std::size_t j = 0; j < n; ++j)
        PyList_SetItem(copy.get(), static_cast<Py_ssize_t>(j), Py_NewRef(item_at(fast.get(), j)));
    }
    if (PyList_SetItem(copy.get(), static_cast<Py_ssize_t>(i), replaced->release()) < 0) return std::nullopt;
  }
  return copy;
}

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
    if (!PyList_Check(v) && !PyTuple_Check(v)) return Ref();
    return rewrite_items(v, SIZE_MAX, [](std::size_t, PyObject* item) {
      return bytes_as_lists<typename T::value_type>(item);
    });
  } else if constexpr (Record<T>) {
    if (PyList_Check(v) || PyTuple_Check(v)) {
      return rewrite_items(v, kFieldCount<T>, [](std::size_t i, PyObject* item) {
        Rewritten replaced = Ref();
        visit_field<T>(i, [&](const auto& field) {
          replaced = bytes_as_lists<typename std::remove_cvref_t<decltype(field)>::Type>(item);
          return true;
        });
        return replaced;
      });
    }
    if (!PyDict_Check(v)) return Ref();
    Ref held;
    std::vector<std::pair<PyObject*, PyObject*>> items;
    if (!dict_items(v, held, items)) return std::nullopt;
    std::vector<Ref> replacements(items.size());
    bool any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const bool ok = for_each_field<T>([&](const auto& field, auto) {
        using Type = typename std::remove_cvref_t<decltype(field)>::Type;
        if constexpr (holds_bytes<Type>()) {
          if (key_is(items[i].first, field.name)) {
            Rewritten replaced = bytes_as_lists<Type>(items[i].second);
            if (!replaced) return false;
            any = any || *replaced;
            replacements[i] = std::move(*replaced);
          }
        }
        return true;
      });
      if (!ok) return std::nullopt;
    }
    if (!any) return Ref();
    Ref copy = Ref::steal(PyDict_New());
    if (!copy) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Ref key = plain_key(items[i].first);
      if (!key) return PyErr_Occurred() ? Rewritten() : Rewritten(Ref());
      PyObject* value = replacements[i] ? replacements[i].get() : items[i].second;
      if (PyDict_SetItem(copy.get(), key.get(), value) < 0) return std::nullopt;
    }
    return copy;
  } else {
    static_assert(!MapValue<T>, "no map holds byte strings");
    return Ref();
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
  auto cycle = cycle_record::encode_dumped_record(std::string_view(utf8, static_cast<std::size_t>(size)));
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
  values::Walk free(json::kMaxDepth, values::NonFinite::Take);
  DictInput input(free);
  if (auto cycle = cycle_record::encode_record(input, record, entries, room)) {
    room = std::min(cycle->message.size() + cycle->message.size() / 8 + 64, kMostRoom);
    return cycle;
  }
  return encode_through_text(record);
}

}  // namespace kiv::py
