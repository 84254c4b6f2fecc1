#include "class_type.h"

#include <vector>

#include "ref.h"

namespace kiv::py {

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
