#pragma once
// An argument read in place through the buffer protocol: `bytes`, `bytearray`,
// `memoryview`, a NumPy uint8 array or anything else that exports C-contiguous
// unsigned bytes. The export is held until the argument is destroyed, at the end
// of the call, so the memory stays put even while the interpreter lock is
// released; a mutable exporter can still be written to by another thread then.
//
// Refusals follow the module's rule: an object that exports no buffer is a
// TypeError (the interpreter's "a bytes-like object is required, not '...'");
// a buffer whose layout or items cannot be read as bytes is a ValueError.

#include <memory>

#include "argument_conversion.h"
#include "kiv/common/bytes.h"

namespace kiv::py {

class BufferArg {
 public:
  // The bytes of the export; empty before a successful conversion.
  ByteView view() const;

 private:
  // One export, released with its owner. On the heap so that it never moves:
  // some exporters point the buffer's shape into the struct itself.
  struct Export {
    Py_buffer buffer{};
    bool held = false;
    Export() = default;
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;
    ~Export() {
      if (held) PyBuffer_Release(&buffer);
    }
  };
  std::unique_ptr<Export> export_;
  friend bool convert(PyObject* object, BufferArg& out);
};

bool convert(PyObject* object, BufferArg& out);

}  // namespace kiv::py
