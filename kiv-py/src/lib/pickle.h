#pragma once
// The pickle bridge: Python objects to bytes and back through the standard
// `pickle` module, imported on every call (the module cache answers repeats).

#include <optional>

#include "kiv/common/bytes.h"
#include "limited_api.h"

namespace kiv::py {

// pickle.dumps(obj) copied into an owned byte string; nullopt with the error set.
std::optional<Bytes> pickle_dumps(PyObject* object);
// pickle.loads(bytes) of a fresh bytes copy; a new reference or nullptr.
PyObject* pickle_loads(ByteView bytes);

}  // namespace kiv::py
