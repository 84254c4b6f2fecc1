// Python class ImageWriter: JPEG encoding of raw RGB frames, synchronously or
// fire-and-forget on a thread of its own whose outcome goes only to the log.
// The synchronous encodings run without the interpreter lock: the codec
// touches native memory only, and the writer has no state to guard.

#include "buffer_arg.h"
#include "classes.h"
#include "default_arg.h"
#include "interpreter_lock.h"
#include "kiv/image_writer/image_writer.h"
#include "logging_bridge.h"

namespace kiv::py {
namespace {

using image_writer::ImageWriter;

constexpr ClassSpec kClass{
    "ImageWriter()\n--\n\n"
    "Async JPEG encoder for fire-and-forget image encoding (no GIL).\n\n"
    "Accepts raw RGB bytes from Python and encodes to JPEG in background threads.\n"
    "Returns immediately without waiting for encoding to complete.\n\n"
    "Constructor: ``ImageWriter()``\n\n"
    "Methods:\n"
    "  - encode_jpeg(data, width, height, quality) -> bytes (synchronous)\n"
    "  - submit_async(data, width, height, quality) -> None (fire-and-forget)\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_native import ImageWriter\n"
    "writer = ImageWriter()\n"
    "# Fire-and-forget: returns immediately, encoding happens on background thread\n"
    "writer.submit_async(frame.tobytes(), 640, 480, 85)\n"
    "```"};

constexpr MethodSpec kEncodeJpeg{
    kClass,
    "encode_jpeg($self, data, width, height, quality)\n--\n\n"
    "Encode raw RGB bytes to JPEG synchronously.\n\n"
    "Args:\n"
    "  data: Raw RGB bytes (width * height * 3 bytes)\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality (1-100, default 85)\n\n"
    "Returns:\n"
    "  JPEG bytes encoded from the input image"};

constexpr MethodSpec kSubmitAsync{
    kClass,
    "submit_async($self, data, width, height, quality)\n--\n\n"
    "Submit image for async JPEG encoding (fire-and-forget).\n\n"
    "Returns immediately. Encoding happens on a background thread.\n"
    "No callback or return value \xE2\x80\x94 designed for hot-path Python code.\n\n"
    "Args:\n"
    "  data: Raw RGB bytes (width * height * 3 bytes)\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality (1-100, default 85)"};

constexpr MethodSpec kEncodeJpegBytes{
    kClass,
    "encode_jpeg_bytes($self, data, width, height, quality=85)\n--\n\n"
    "Encode raw RGB pixels to JPEG synchronously and return the stream as bytes.\n\n"
    "The interpreter lock is released while the frame is encoded, so other Python\n"
    "threads (a control loop) keep running meanwhile.\n\n"
    "Args:\n"
    "  data: RGB pixels, 3 bytes each, rows top to bottom (width * height * 3\n"
    "    bytes): bytes, or any C-contiguous buffer of unsigned bytes such as a\n"
    "    bytearray, a memoryview or a NumPy uint8 array of shape (height, width, 3).\n"
    "    The buffer is held for the call. A mutable buffer that another thread\n"
    "    changes during the call gives a torn image, never a crash.\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality, clamped into 1-100\n\n"
    "Returns:\n"
    "  The JPEG stream (JFIF) as bytes\n\n"
    "Raises:\n"
    "  TypeError: data exports no buffer\n"
    "  ValueError: data is not C-contiguous or not of unsigned bytes, its length is\n"
    "    not width * height * 3, or the encoder refuses the size (as encode_jpeg)"};

PyMethodDef kMethods[] = {
    // The bytes object is immutable, and the caller's reference keeps it for the call.
    method<kEncodeJpeg, ImageWriter>([](ImageWriter&, BytesArg data, std::uint32_t width,
                                        std::uint32_t height, std::uint8_t quality) -> PyObject* {
      auto stream = without_interpreter_lock(
          [&] { return ImageWriter::encode_jpeg(data.view, width, height, quality); });
      if (!stream) return raise(PyExc_ValueError, stream.error());
      return to_py(ByteList{std::move(*stream)});
    }),
    // The export pins the buffer's memory until the argument is released, after
    // the lock is taken back.
    method<kEncodeJpegBytes, ImageWriter>(
        [](ImageWriter&, BufferArg data, std::uint32_t width, std::uint32_t height,
           DefaultArg<std::uint8_t, kEncodeJpegBytes, "quality"> quality) -> PyObject* {
          auto stream = without_interpreter_lock(
              [&] { return ImageWriter::encode_jpeg(data.view(), width, height, quality.value); });
          if (!stream) return raise(PyExc_ValueError, stream.error());
          return to_py(*stream);
        }),
    method<kSubmitAsync, ImageWriter>([](ImageWriter&, Bytes data, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality) {
      start_log_delivery();  // the outcome goes to the log
      ImageWriter::submit_async(std::move(data), width, height, quality,
                                [](Result<Bytes> outcome) { ImageWriter::log_outcome(outcome); });
    }),
    {},
};

}  // namespace

PyTypeObject* image_writer_type() {
  handle_released_calls_at_fork_and_exit();
  return class_type<ImageWriter>(
      kClass, {
                  .construct = constructor<kClass, ImageWriter>([] { return std::make_unique<ImageWriter>(); }),
                  .repr = repr<ImageWriter>([](ImageWriter&) { return "ImageWriter()"; }),
                  .methods = kMethods,
              });
}

}  // namespace kiv::py
