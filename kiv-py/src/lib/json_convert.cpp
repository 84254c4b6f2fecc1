#include "json_convert.h"

#include "python_values.h"

namespace kiv::py {

std::optional<json::Value> json_value_of_builtins(PyObject* object, unsigned max_depth) {
  json::Value value;
  json::ValueOut out;
  if (!values::Walk(max_depth).value(object, out, &value, 1)) return std::nullopt;
  return value;
}

Ref json_dumps(PyObject* object) {
  static PyObject* kept = nullptr;
  PyObject* dumps = kept_attribute(kept, "json", "dumps");
  if (dumps == nullptr) return {};
  return Ref::steal(calling_python([&] { return PyObject_CallFunctionObjArgs(dumps, object, nullptr); }));
}

}  // namespace kiv::py
