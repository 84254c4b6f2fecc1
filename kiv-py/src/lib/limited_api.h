#pragma once
// The one include of <Python.h> in the binding layer. The build defines
// Py_LIMITED_API for every target that compiles this layer; the check makes a
// target that forgot it fail here instead of using the unstable ABI.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_LIMITED_API) || Py_LIMITED_API != 0x030B0000
#error "kiv_native is built against the stable ABI of CPython 3.11"
#endif
