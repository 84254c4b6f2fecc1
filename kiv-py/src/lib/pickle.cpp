#include "pickle.h"

#include "argument_conversion.h"
#include "result_conversion.h"

namespace kiv::py {
namespace {

PyObject* g_dumps = nullptr;
PyObject* g_loads = nullptr;

}  // namespace

std::optional<Pickled> pickle_dumps(PyObject* object) {
  PyObject* dumps = kept_attribute(g_dumps, "pickle", "dumps");
  if (dumps == nullptr) return std::nullopt;
  Pickled out;
  out.result = Ref::steal(calling_python([&] { return PyObject_CallFunctionObjArgs(dumps, object, nullptr); }));
  if (!out.result) return std::nullopt;
  if (PyBytes_Check(out.result.get())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(out.result.get(), &data, &size) < 0) return std::nullopt;
    out.view = ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    return out;
  }
  auto copy = copy_byte_sequence(out.result.get());
  if (!copy) return std::nullopt;
  out.copy = std::move(*copy);
  out.view = out.copy;
  return out;
}

PyObject* pickle_loads(PyObject* data) {
  PyObject* loads = kept_attribute(g_loads, "pickle", "loads");
  if (loads == nullptr) return nullptr;
  return calling_python([&] { return PyObject_CallFunctionObjArgs(loads, data, nullptr); });
}

PyObject* pickle_loads(ByteView bytes) {
  Ref data = Ref::steal(to_py(bytes));
  if (!data) return nullptr;
  return pickle_loads(data.get());
}

}  // namespace kiv::py
