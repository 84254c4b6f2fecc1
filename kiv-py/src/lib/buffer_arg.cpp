#include "buffer_arg.h"

#include <string_view>

#include "errors.h"
#include "kiv/common/strings.h"

namespace kiv::py {
namespace {

// Items that are bytes: unsigned char ('B', also when no format is given) and
// char ('c'), with or without a byte-order or alignment prefix.
bool items_are_bytes(const Py_buffer& buffer) {
  if (buffer.itemsize != 1) return false;
  if (buffer.format == nullptr) return true;
  std::string_view format(buffer.format);
  if (!format.empty() && std::string_view("@=<>!").find(format.front()) != std::string_view::npos)
    format.remove_prefix(1);
  return format == "B" || format == "c";
}

}  // namespace

ByteView BufferArg::view() const {
  if (!export_) return {};
  return ByteView(static_cast<const std::uint8_t*>(export_->buffer.buf),
                  static_cast<std::size_t>(export_->buffer.len));
}

bool convert(PyObject* object, BufferArg& out) {
  auto held = std::make_unique<BufferArg::Export>();
  // The widest request: every exporter answers it, and the checks below give
  // one wording whatever the exporter would have said to a narrower one.
  if (PyObject_GetBuffer(object, &held->buffer, PyBUF_FULL_RO) < 0) return false;
  held->held = true;
  const Py_buffer& buffer = held->buffer;
  if (!items_are_bytes(buffer)) {
    raise(PyExc_ValueError, str_cat("a buffer of unsigned bytes is required, not of format '",
                                    buffer.format == nullptr ? "B" : buffer.format, '\''));
    return false;
  }
  if (PyBuffer_IsContiguous(&buffer, 'C') == 0) {
    raise(PyExc_ValueError, "a C-contiguous buffer is required");
    return false;
  }
  out.export_ = std::move(held);
  return true;
}

}  // namespace kiv::py
