#pragma once
// Errors: core error values raised as Python exceptions with their message text,
// and the internal-fault trap that every entry point runs its body in.

#include <new>
#include <source_location>
#include <string>
#include <string_view>

#include "kiv/common/error.h"
#include "kiv/common/fault.h"
#include "limited_api.h"
#include "thread_end.h"

namespace kiv::py {

// Raises `type` with the error's message text; returns nullptr for the caller to return.
// Cold, like every path that ends in an exception: kept out of the way of the
// paths that succeed.
[[gnu::cold]] PyObject* raise(PyObject* type, const Error& error);
[[gnu::cold]] PyObject* raise(PyObject* type, std::string_view message);

// Raises the error of a failed system call (error.system_error set) as the
// OSError subclass of its errno (FileNotFoundError, PermissionError, ...),
// naming `filename`; returns nullptr for the caller to return.
PyObject* raise_system_error(const Error& error, std::string_view filename);

// Name of an object's type, as Python shows it in messages ("int", "bytearray").
std::string type_name(PyObject* object);

// The dedicated internal-fault exception class: derived directly from
// BaseException so that generic `except Exception` handlers do not swallow it.
// Created on first use, it lives for the rest of the process.
PyObject* internal_fault_type();

// Reports the fault with its source location on standard error and sets the
// internal-fault exception with the message (or a fixed text when it is empty).
[[gnu::cold]] void raise_internal_fault(std::string_view message, const std::source_location& where);

// Runs an entry point's body. A C++ exception escaping it becomes the Python
// error: out-of-memory becomes MemoryError, anything else an internal fault.
// The unwinding of a thread that the interpreter ends passes through.
template <class R, class Body>
R trap(R on_error, Body&& body, std::source_location where = std::source_location::current()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    detail::note_this_thread_ended();
    throw;
  } catch (const Fault& fault) {
    raise_internal_fault(fault.what(), fault.where());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what(), where);
  } catch (...) {
    raise_internal_fault({}, where);
  }
  return on_error;
}

}  // namespace kiv::py
