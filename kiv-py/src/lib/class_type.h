#pragma once
// Type creation: a class's type object made from its spec and slot table, once
// per process, and looked up afterwards by the core type it wraps.

#include <cstddef>

#include "entry_points.h"
#include "instance.h"
#include "limited_api.h"
#include "signature.h"

namespace kiv::py {

// What a class file provides to create its type.
struct ClassSlots {
  newfunc construct;
  reprfunc repr;
  PyMethodDef* methods;               // terminated by a zeroed entry
  PyGetSetDef* properties = nullptr;  // terminated by a zeroed entry
  lenfunc length = nullptr;
};

// Creates the class's type object from its spec: final, no attribute dict, no
// weak references, no garbage-collector tracking. nullptr with the error set.
PyTypeObject* create_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc,
                          const ClassSlots& slots);

// The class's type object, created on the first call; later calls return the
// same object (a borrowed reference that lives until process end).
template <class Core>
PyTypeObject* class_type(const ClassSpec& spec, const ClassSlots& slots) {
  if (ClassOf<Core>::type == nullptr) {
    PyTypeObject* type = create_type(spec, sizeof(Instance<Core>), &dealloc_entry<Core>, slots);
    if (type == nullptr) return nullptr;
    ClassOf<Core>::name = spec.sig.name;
    ClassOf<Core>::type = type;
  }
  return ClassOf<Core>::type;
}

}  // namespace kiv::py
