#pragma once
// The one walk of Python values made of exact built-in types, read as the
// exact JSON reader reads the text json.dumps makes of them: None, True and
// False, int within the 64-bit ranges (unsigned from 0 up, signed below 0),
// finite float (any float for a walk that takes NaN and the infinities), str
// without surrogates, list and tuple, dict with str keys.
// What the walk makes of a value is an output policy (kiv/common/json_walk.h).
// It declines everything else (subclasses, other keys, NaN and infinities,
// larger ints, deeper nesting, cycles) with no Python error set, so that
// such values take the json.dumps road and keep its results and errors.
//
// No Python code runs during a walk, so the borrowed references and the
// UTF-8 views it holds stay valid throughout. The one exception is a
// decline that had to clear an error (a surrogate, an int beyond 64 bits):
// making that error may run the garbage collector, so a decline is final and
// nothing is read after it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/common/json.h"
#include "kiv/common/json_walk.h"
#include "kiv/common/key_order.h"
#include "limited_api.h"

namespace kiv::py::values {

// An int as the reader keeps it.
struct Integer {
  bool negative = false;
  std::uint64_t u = 0;  // when not negative
  std::int64_t i = 0;   // when negative
};

inline bool cleared() {
  PyErr_Clear();
  return false;
}

// An exact int from -2^63 to 2^64 - 1.
inline bool integer(PyObject* v, Integer& out) {
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow == 0) {
    if (value == -1 && PyErr_Occurred()) return cleared();
    out.negative = value < 0;
    if (out.negative) {
      out.i = value;
    } else {
      out.u = static_cast<std::uint64_t>(value);
    }
    return true;
  }
  if (overflow < 0) return false;
  const unsigned long long big = PyLong_AsUnsignedLongLong(v);
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return cleared();
  out.negative = false;
  out.u = big;
  return true;
}

// The UTF-8 of an exact str; one holding a surrogate (which the text road
// pairs up or refuses) is declined.
inline bool text(PyObject* v, std::string_view& out) {
  if (!PyUnicode_CheckExact(v)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &size);
  if (data == nullptr) return cleared();
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// An exact list or tuple: json.dumps writes both as arrays.
inline bool is_sequence(PyObject* v) { return PyList_CheckExact(v) || PyTuple_CheckExact(v); }
inline std::size_t sequence_size(PyObject* sequence) {
  return static_cast<std::size_t>(PyList_CheckExact(sequence) ? PyList_Size(sequence) : PyTuple_Size(sequence));
}
// Borrowed; i below sequence_size().
inline PyObject* sequence_item(PyObject* sequence, std::size_t i) {
  const auto at = static_cast<Py_ssize_t>(i);
  return PyList_CheckExact(sequence) ? PyList_GetItem(sequence, at) : PyTuple_GetItem(sequence, at);
}

// Calls each(key, value) for the entries of an exact dict, in its order,
// while it returns true; false at the first key that is not an exact str.
template <class F>
bool dict_entries(PyObject* dict, F&& each) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view name;
    if (!text(key, name) || !each(name, value)) return false;
  }
  return true;
}

// Whether a walk takes NaN and the infinities as floats (the cycle record's
// dict road, which records them) or declines them (they have no JSON text).
enum class NonFinite : bool { Decline, Take };

// The walk of a free-form value, with the output policies of json_walk.h.
class Walk {
 public:
  explicit Walk(unsigned max_depth = json::kMaxDepth, NonFinite non_finite = NonFinite::Decline)
      : max_depth_(max_depth), non_finite_(non_finite) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks `v`, whose nesting level is `depth` (the outermost value is 1).
  template <class Out>
  bool value(PyObject* v, Out& out, typename Out::Place at, unsigned depth) {
    if (v == Py_None) {
      out.null(at);
      return true;
    }
    if (v == Py_True || v == Py_False) {
      out.boolean(at, v == Py_True);
      return true;
    }
    // By type first: after a reading that declines nothing more is read.
    // json.dumps writes a float's repr(), which the reader reads back to the
    // same double (-0.0 and subnormals included).
    if (PyFloat_CheckExact(v)) {
      const double d = PyFloat_AsDouble(v);
      if (!std::isfinite(d) && non_finite_ == NonFinite::Decline) return false;
      out.real(at, d);
      return true;
    }
    if (PyUnicode_CheckExact(v)) {
      std::string_view s;
      if (!text(v, s)) return false;
      out.string(at, s);
      return true;
    }
    if (PyLong_CheckExact(v)) {
      Integer n;
      if (!integer(v, n)) return false;
      if (n.negative) {
        out.signed_integer(at, n.i);
      } else {
        out.unsigned_integer(at, n.u);
      }
      return true;
    }
    if (depth > max_depth_) return false;
    if (PyDict_CheckExact(v)) return object(v, out, at, depth);
    if (!is_sequence(v)) return false;
    const std::size_t size = sequence_size(v);
    const auto array = out.array(at, size);
    for (std::size_t i = 0; i < size; ++i) {
      if (!value(sequence_item(v, i), out, out.item(array), depth + 1)) return false;
    }
    return true;
  }

 private:
  template <class Out>
  bool object(PyObject* dict, Out& out, typename Out::Place at, unsigned depth) {
    if constexpr (!Out::kOrdered) {
      const auto object = out.object(at, static_cast<std::size_t>(PyDict_Size(dict)));
      return dict_entries(dict, [&](std::string_view key, PyObject* item) {
        return value(item, out, out.member(object, key), depth + 1);
      });
    } else {
      // The entries of every dict being walked share one stack; indices, not
      // iterators, since nested dicts push onto it. Distinct str keys have
      // distinct UTF-8, so every entry is kept.
      const std::size_t first = members_.size();
      if (!dict_entries(dict, [&](std::string_view key, PyObject* item) {
            members_.push(key, item);
            return true;
          })) {
        return false;
      }
      const std::size_t kept_end = members_.sort_from(first);
      const auto object = out.object(at, kept_end - first);
      for (std::size_t i = first; i < kept_end; ++i) {
        const auto item = members_[i];
        if (!value(item.value, out, out.member(object, item.key), depth + 1)) return false;
      }
      members_.pop_to(first);
      return true;
    }
  }

  unsigned max_depth_;
  NonFinite non_finite_;
  json::MemberStack<PyObject*> members_;
};

}  // namespace kiv::py::values
