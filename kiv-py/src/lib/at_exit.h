#pragma once
// Native functions the interpreter calls at its normal exit, through atexit:
// hooks registered later run earlier.

#include "limited_api.h"
#include "ref.h"

namespace kiv::py {

// Registers `def` (a METH_NOARGS function) with atexit; false with the
// Python error set. `def` must outlive the interpreter.
inline bool register_at_exit(PyMethodDef& def) {
  Ref hook = Ref::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
  if (!hook) return false;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace kiv::py
