#include "errors.h"

#include <cerrno>
#include <cstdio>

#include "ref.h"

namespace kiv::py {

namespace detail {
std::atomic<bool> g_a_thread_was_ended{false};
namespace {
thread_local bool t_ended = false;
}  // namespace
bool this_thread_was_ended() noexcept { return t_ended; }
void note_this_thread_ended() noexcept {
  t_ended = true;
  g_a_thread_was_ended.store(true, std::memory_order_relaxed);
}
}  // namespace detail

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise(PyObject* type, const Error& error) { return raise(type, error.message); }

PyObject* raise_system_error(const Error& error, std::string_view filename) {
  Ref name = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
  if (!name) return nullptr;
  errno = error.system_error;
  return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
}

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

}  // namespace kiv::py
