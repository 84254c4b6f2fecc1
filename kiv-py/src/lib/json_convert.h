#pragma once
// Python objects to the shared JSON value. The specified road is json.dumps
// followed by the exact JSON reader; for records made of plain built-in types a
// direct walk gives the very same value without the text in between.

#include <optional>

#include "kiv/common/json.h"
#include "limited_api.h"
#include "ref.h"

namespace kiv::py {

// The value that json::parse(json.dumps(object), max_depth) gives, built
// directly by the walk of Python values (python_values.h) when `object` holds
// only the exact built-in types it takes, nested at most max_depth levels
// (the outermost container being level 1). Anything else gives nullopt, with
// no Python error set, and must take the json.dumps road so that its results
// and errors stay those of that road.
std::optional<json::Value> json_value_of_builtins(PyObject* object, unsigned max_depth);

// json.dumps(object) with the module's defaults: a new reference to the text,
// or nullptr with json's own exception set. json.dumps is looked up on first
// use and kept, as the interpreter's module cache would keep it.
Ref json_dumps(PyObject* object);

}  // namespace kiv::py
