#include "pickle.h"

#include "argument_conversion.h"
#include "ref.h"
#include "result_conversion.h"

namespace kiv::py {
namespace {

Ref pickle_function(const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule("pickle"));
  if (!module) return {};
  return Ref::steal(PyObject_GetAttrString(module.get(), name));
}

}  // namespace

std::optional<Bytes> pickle_dumps(PyObject* object) {
  Ref dumps = pickle_function("dumps");
  if (!dumps) return std::nullopt;
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(dumps.get(), object, nullptr));
  if (!result) return std::nullopt;
  return copy_byte_sequence(result.get());
}

PyObject* pickle_loads(ByteView bytes) {
  Ref loads = pickle_function("loads");
  if (!loads) return nullptr;
  Ref data = Ref::steal(to_py(bytes));
  if (!data) return nullptr;
  return PyObject_CallFunctionObjArgs(loads.get(), data.get(), nullptr);
}

}  // namespace kiv::py
