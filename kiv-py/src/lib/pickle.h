#pragma once
// The pickle bridge: Python objects to bytes and back through the standard
// `pickle` module. Its dumps and loads are looked up on first use and kept for
// the life of the process, as the interpreter's module cache would keep them:
// the module lives in one interpreter per process.

#include <optional>

#include "kiv/common/bytes.h"
#include "limited_api.h"
#include "ref.h"

namespace kiv::py {

// What pickle.dumps returned, as bytes: viewed in place when it is a bytes
// object, copied when it is another sequence of ints 0..255.
struct Pickled {
  Ref result;
  Bytes copy;
  ByteView view;  // valid while this lives
};

// pickle.dumps(object); nullopt with the error set (a str or any other result
// that is not a byte sequence is a TypeError).
std::optional<Pickled> pickle_dumps(PyObject* object);
// pickle.loads(data) of a bytes object; a new reference or nullptr.
PyObject* pickle_loads(PyObject* data);
// pickle.loads of stored bytes, through one new bytes object.
PyObject* pickle_loads(ByteView bytes);

}  // namespace kiv::py
