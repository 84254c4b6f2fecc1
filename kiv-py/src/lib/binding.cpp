#include "binding.h"

#include <cstdio>
#include <limits>

#include "kiv/common/strings.h"

namespace kiv::py {

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(to_py(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise(PyObject* type, const Error& error) { return raise(type, error.message); }

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;  // lives until the process ends
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "kiv_native.InternalFault",
        "A violated internal assumption in kiv_native's native code.\n\n"
        "Derived from BaseException so that it reaches the top of the program\n"
        "instead of being swallowed by handlers for Exception.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_fault(std::string_view message, const std::source_location& where) {
  if (message.empty()) message = "internal fault in native code";
  std::fprintf(stderr, "kiv_native: internal fault at %s:%u in %s: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;  // the failure to create it is the error now set
  raise(type, message);
}

// ---------------------------------------------------------------------------
// Argument matching

namespace {

std::string full_name(std::string_view owner, std::string_view method) {
  return str_cat(owner, '.', method, "()");
}

PyObject* type_error(const std::string& message) { return raise(PyExc_TypeError, message); }

}  // namespace

bool match_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                     PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  if (given < 0) return false;
  const auto positional = static_cast<std::size_t>(given);
  if (positional > sig.count) {
    const char* verb = positional == 1 ? "was" : "were";
    if (sig.required == sig.count) {
      type_error(str_cat(full_name(owner, method), " takes ", sig.count,
                         " positional arguments but ", positional, ' ', verb, " given"));
    } else {
      type_error(str_cat(full_name(owner, method), " takes from ", sig.required, " to ", sig.count,
                         " positional arguments but ", positional, ' ', verb, " given"));
    }
    return false;
  }
  for (std::size_t i = 0; i < sig.count; ++i)
    slots[i] = i < positional ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        type_error(str_cat(full_name(owner, method), " keywords must be strings"));
        return false;
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) return false;
      const std::string_view name(text, static_cast<std::size_t>(size));
      std::size_t index = 0;
      while (index < sig.count && sig.params[index] != name) ++index;
      if (index == sig.count) {
        type_error(str_cat(full_name(owner, method), " got an unexpected keyword argument '", name, '\''));
        return false;
      }
      if (slots[index] != nullptr) {
        type_error(str_cat(full_name(owner, method), " got multiple values for argument '", name, '\''));
        return false;
      }
      slots[index] = value;
    }
  }

  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (slots[i] == nullptr) missing.push_back(sig.params[i]);
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      names += str_cat('\'', missing[i], '\'');
    }
    type_error(str_cat(full_name(owner, method), " missing ", missing.size(), " required positional ",
                       missing.size() == 1 ? "argument" : "arguments", ": ", names));
    return false;
  }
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
  Ref message = Ref::steal(
      to_py(str_cat("argument '", param, "': ", std::string_view(utf8, static_cast<std::size_t>(size)))));
  if (!message) return;
  Ref error = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!error) return;
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

bool cannot_convert(PyObject* object, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(object).c_str(),
               target);
  return false;
}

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

// ---------------------------------------------------------------------------
// Results

bool dict_set(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool dict_set(PyObject* dict, std::string_view key, PyObject* value) {
  Ref owned = Ref::steal(value);
  Ref name = Ref::steal(to_py(key));
  return owned && name && PyDict_SetItem(dict, name.get(), owned.get()) == 0;
}

PyObject* to_py(const ByteList& list) {
  // Built by the interpreter's own list construction over a bytes object, item
  // for item what list(stream) costs; the extra copy of the stream is small.
  Ref bytes = Ref::steal(to_py(list.bytes));
  if (!bytes) return nullptr;
  return PySequence_List(bytes.get());
}

// ---------------------------------------------------------------------------
// Classes

PyTypeObject* create_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc,
                          const ClassSlots& slots) {
  std::vector<PyType_Slot> table = {
      {Py_tp_new, reinterpret_cast<void*>(slots.construct)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(slots.repr)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, slots.methods},
  };
  if (slots.properties != nullptr) table.push_back({Py_tp_getset, slots.properties});
  if (slots.length != nullptr) table.push_back({Py_mp_length, reinterpret_cast<void*>(slots.length)});
  table.push_back({0, nullptr});

  // No BASETYPE flag: the classes are final. No GC flag, no dict, no weak
  // references: instances hold native state only.
  PyType_Spec type_spec{spec.full_name.c_str(), static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT,
                        table.data()};
  Ref type = Ref::steal(PyType_FromSpec(&type_spec));
  if (!type) return nullptr;
  if (!spec.has_docstring) {
    // A class documented by its signature alone has no docstring.
    if (PyObject_SetAttrString(type.get(), "__doc__", Py_None) < 0) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace kiv::py
