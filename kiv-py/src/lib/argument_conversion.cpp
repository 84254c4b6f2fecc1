#include "argument_conversion.h"

#include <limits>
#include <string>

#include "errors.h"
#include "kiv/common/strings.h"
#include "ref.h"

namespace kiv::py {
namespace {

bool out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// Narrow unsigned widths go through the interpreter's signed conversion, so its
// own OverflowError covers values it cannot hold and ours the rest.
template <class T>
bool convert_narrow_unsigned(PyObject* object, T& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<T>::max())
    return out_of_range();
  out = static_cast<T>(value);
  return true;
}

bool is_numpy_bool(PyObject* object) {
  const std::string name = type_name(object);
  if (name != "bool" && name != "bool_") return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)) == "numpy";
}

}  // namespace

bool cannot_convert(PyObject* object, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(object).c_str(),
               target);
  return false;
}

bool convert(PyObject* object, double& out) {
  out = PyFloat_AsDouble(object);
  return !(out == -1.0 && PyErr_Occurred());
}

bool convert(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return cannot_convert(object, "PyBool");
}

bool convert(PyObject* object, std::uint8_t& out) { return convert_narrow_unsigned(object, out); }
bool convert(PyObject* object, std::uint32_t& out) { return convert_narrow_unsigned(object, out); }

bool convert(PyObject* object, std::uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert(PyObject* object, std::int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert(PyObject* object, Quantity<double>& out) {
  if (PyBool_Check(object) || is_numpy_bool(object)) return cannot_convert(object, "PyFloat");
  return convert(object, out.value);
}

bool convert(PyObject* object, Quantity<std::int64_t>& out) {
  if (PyBool_Check(object) || is_numpy_bool(object)) return cannot_convert(object, "PyLong");
  return convert(object, out.value);
}

bool convert(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) return cannot_convert(object, "PyString");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* object, BytesArg& out) {
  if (!PyBytes_Check(object)) return cannot_convert(object, "PyBytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
  out.view = ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  return true;
}

std::optional<Bytes> copy_byte_sequence(PyObject* object) {
  auto copy = [](const char* data, Py_ssize_t size) {
    auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    return Bytes(begin, begin + size);
  };
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
    return copy(data, size);
  }
  if (PyByteArray_Check(object)) return copy(PyByteArray_AsString(object), PyByteArray_Size(object));
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a sequence of bytes");
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    cannot_convert(object, "Sequence");
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return std::nullopt;
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return std::nullopt;
    std::uint8_t byte = 0;
    if (!convert(item.get(), byte)) return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

bool convert(PyObject* object, Bytes& out) {
  auto bytes = copy_byte_sequence(object);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

void name_argument_in_type_error(std::string_view param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (type != PyExc_TypeError || value == nullptr) {  // other classes pass unchanged
    PyErr_Restore(type, value, traceback);
    return;
  }
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) return;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return;
  const std::string message =
      str_cat("argument '", param, "': ", std::string_view(utf8, static_cast<std::size_t>(size)));
  Ref message_object = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!message_object) return;
  Ref error = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message_object.get(), nullptr));
  if (!error) return;
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
}

}  // namespace kiv::py
