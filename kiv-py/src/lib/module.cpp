// Entry point of kiv_native: one interpreter per process, one module object,
// the version and the classes added in a fixed order that __all__ records.

#include <cstdint>

#include "at_exit.h"
#include "classes.h"
#include "errors.h"
#include "kiv/common/lifecycle.h"
#include "logging_bridge.h"
#include "ref.h"

namespace kiv::py {
namespace {

// The classes in the order in which they are added to the module and to __all__.
PyTypeObject* (*const kClasses[])() = {
    observation_bus_type,
    watchdog_timer_type,
    risk_controller_type,
    metric_bus_type,
    action_bus_type,
    image_writer_type,
    image_hub_type,
    mcap_writer_type,
    serializer_bus_type,
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "kiv_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// At normal interpreter exit: the exit sequence of kiv/common/lifecycle.h, in
// its order whatever the order in which the classes were used.
PyObject* run_exit_sequence(PyObject*, PyObject*) {
  return trap<PyObject*>(nullptr, [] {
    lifecycle::run_exit_sequence();
    return none();
  });
}

PyMethodDef kExitHook = {"_run_exit_sequence", &run_exit_sequence, METH_NOARGS,
                         "Complete the recordings, wait for the calls without the interpreter "
                         "lock, deliver the last log records."};

std::int64_t g_interpreter = -1;  // the interpreter of the first import
PyObject* g_module = nullptr;     // kept for the life of the process

// Adds module.name = value (a new reference, taken over); __all__ is created by
// the first addition and lists every name in the order added.
bool add(PyObject* module, PyObject* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  if (PyList_Append(all.get(), name) < 0) return false;
  return PyObject_SetAttr(module, name, owned.get()) == 0;
}

bool add(PyObject* module, const char* name, PyObject* value) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  return key && add(module, key.get(), value);
}

PyObject* initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1 && PyErr_Occurred()) return nullptr;
  if (g_interpreter == -1) {
    g_interpreter = interpreter;
  } else if (g_interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "kiv_native can be used by one interpreter per process; another "
                    "interpreter has already imported it");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  // logging is imported before the exit hook is registered, so that its own
  // shutdown at exit comes after the last delivery.
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging || !register_at_exit(kExitHook)) return nullptr;
  install_logging_bridge();
  Ref module = Ref::steal(PyModule_Create(&g_definition));
  if (!module) return nullptr;
  // KIV_VERSION is the project's version in pyproject.toml, passed on by the build.
  if (!add(module.get(), "__version__", PyUnicode_FromString(KIV_VERSION))) return nullptr;
  for (auto class_type : kClasses) {
    PyTypeObject* type = class_type();
    if (type == nullptr) return nullptr;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name || !add(module.get(), name.get(), Py_NewRef(reinterpret_cast<PyObject*>(type))))
      return nullptr;
  }
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace kiv::py

PyMODINIT_FUNC PyInit_kiv_native(void) {
  return kiv::py::trap<PyObject*>(nullptr, [] { return kiv::py::initialise(); });
}
