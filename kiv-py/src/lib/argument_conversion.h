#pragma once
// Argument conversion: one Python argument to the native value a method body
// takes, chosen by the parameter's type. Each conversion returns false with the
// Python error set; the entry point then names the parameter in a TypeError.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/bytes.h"
#include "limited_api.h"

namespace kiv::py {

// An argument read in place from a `bytes` object (or a subclass), valid for the call.
struct BytesArg {
  ByteView view;
};

// A number that True or False must not stand for (seconds, a count of bytes
// or of files): a bool, NumPy's included, is refused with TypeError, as is
// what the conversion of T refuses (a real number for double, an integer for
// std::int64_t). Its range is for the caller to judge.
template <class T>
struct Quantity {
  T value{};
};

bool convert(PyObject* object, double& out);
bool convert(PyObject* object, bool& out);  // True, False or a NumPy boolean scalar
bool convert(PyObject* object, std::uint8_t& out);
bool convert(PyObject* object, std::uint32_t& out);
bool convert(PyObject* object, std::uint64_t& out);
bool convert(PyObject* object, std::int64_t& out);
bool convert(PyObject* object, Quantity<double>& out);
bool convert(PyObject* object, Quantity<std::int64_t>& out);
bool convert(PyObject* object, std::string_view& out);  // valid while the argument lives
bool convert(PyObject* object, BytesArg& out);
bool convert(PyObject* object, Bytes& out);  // any sequence of ints 0..255, copied
inline bool convert(PyObject* object, PyObject*& out) {
  out = object;
  return true;
}
template <class T>
bool convert(PyObject* object, std::optional<T>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  return convert(object, out.emplace());
}

// Re-raises a failed conversion's TypeError (that class exactly) as
// "argument '<name>': <message>" with the original attached as its cause.
[[gnu::cold]] void name_argument_in_type_error(std::string_view param);

// Copies a sequence of ints 0..255 (bytes, bytearray, list of ints, ...) into an
// owned byte string; a str or a non-sequence raises TypeError.
std::optional<Bytes> copy_byte_sequence(PyObject* object);

// The TypeError of a value that a conversion refuses:
// "'<type>' object cannot be converted to '<target>'". Returns false.
[[gnu::cold]] bool cannot_convert(PyObject* object, const char* target);

}  // namespace kiv::py
