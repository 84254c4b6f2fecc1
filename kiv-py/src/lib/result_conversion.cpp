#include "result_conversion.h"

namespace kiv::py {

PyObject* to_py(const ByteList& list) {
  // Built by the interpreter's own list construction over a bytes object, item
  // for item what list(stream) costs; the extra copy of the stream is small.
  Ref bytes = Ref::steal(to_py(list.bytes));
  if (!bytes) return nullptr;
  return PySequence_List(bytes.get());
}

PyObject* KeptKey::get() {
  if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
  return object_;
}

bool dict_set(PyObject* dict, KeptKey& key, PyObject* value) {
  Ref owned = Ref::steal(value);
  PyObject* name = key.get();
  return owned && name != nullptr && PyDict_SetItem(dict, name, owned.get()) == 0;
}

bool dict_set(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool dict_set(PyObject* dict, std::string_view key, PyObject* value) {
  Ref owned = Ref::steal(value);
  Ref name = Ref::steal(to_py(key));
  return owned && name && PyDict_SetItem(dict, name.get(), owned.get()) == 0;
}

}  // namespace kiv::py
