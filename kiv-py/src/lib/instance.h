#pragma once
// Instance access: the Python object that holds one core object for its whole
// life, and the checked way from a receiver or an argument to that core object.

#include <memory>
#include <string>
#include <string_view>

#include "argument_conversion.h"
#include "errors.h"
#include "limited_api.h"

namespace kiv::py {

template <class Core>
struct Instance {
  PyObject_HEAD
  std::unique_ptr<Core> core;  // owned for the instance's whole life, never replaced
};

// The type object of each class, set once when the class is created.
template <class Core>
struct ClassOf {
  static inline PyTypeObject* type = nullptr;
  static inline std::string_view name;
};

// The core object of `object` when it is an instance of the class; otherwise
// nullptr with TypeError "'<type>' object cannot be converted to '<Class>'".
// Every method uses the core object for the call only; mutual exclusion is the
// core object's own.
template <class Core>
Core* core_of(PyObject* object) {
  if (ClassOf<Core>::type == nullptr || !PyObject_TypeCheck(object, ClassOf<Core>::type)) {
    cannot_convert(object, std::string(ClassOf<Core>::name).c_str());
    return nullptr;
  }
  return reinterpret_cast<Instance<Core>*>(object)->core.get();
}

// An argument that must be an instance of another class of this module.
template <class Core>
struct InstanceArg {
  Core* core = nullptr;
};
template <class Core>
bool convert(PyObject* object, InstanceArg<Core>& out) {
  out.core = core_of<Core>(object);
  return out.core != nullptr;
}

}  // namespace kiv::py
