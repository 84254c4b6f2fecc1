#pragma once
// Result conversion: a method body's native result to a new Python object, or
// nullptr with the error set. The overload is chosen by the result's type.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/common/bytes.h"
#include "limited_api.h"
#include "ref.h"

namespace kiv::py {

inline PyObject* to_py(PyObject* object) { return object; }  // already a new reference
inline PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
PyObject* to_py(T value) {
  return PyLong_FromUnsignedLongLong(value);
}
inline PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(ByteView bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}
inline PyObject* to_py(const Bytes& bytes) { return to_py(ByteView(bytes)); }

// A byte string returned as a list of ints 0..255 instead of `bytes`.
struct ByteList {
  Bytes bytes;
};
PyObject* to_py(const ByteList& list);

template <class... T>
PyObject* to_py(const std::tuple<T...>& items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(T))));
  if (!tuple) return nullptr;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      PyObject* item = to_py(std::get<I>(items));
      if (item == nullptr) return false;
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(I), item);  // steals item
      return true;
    }() && ...);
  }(std::index_sequence_for<T...>{});
  return ok ? tuple.release() : nullptr;
}
template <class T>
PyObject* to_py(const std::optional<T>& value) {
  return value ? to_py(*value) : none();
}
template <class T>
PyObject* to_py(const std::vector<T>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// A fixed dict key that results use on every call: made and interned on first
// use and kept until the process ends, so that a use builds no str and hashes nothing.
class KeptKey {
 public:
  constexpr explicit KeptKey(const char* text) : text_(text) {}
  PyObject* get();  // borrowed; nullptr with the error set

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// Sets dict[key] = value, taking over the new reference `value`; false on error.
bool dict_set(PyObject* dict, KeptKey& key, PyObject* value);
bool dict_set(PyObject* dict, const char* key, PyObject* value);
bool dict_set(PyObject* dict, std::string_view key, PyObject* value);

}  // namespace kiv::py
