// Python class ImageWriter: JPEG encoding of raw RGB frames, synchronously or
// fire-and-forget on a thread of its own whose outcome goes only to the log.

#include "classes.h"
#include "kiv/image_writer/image_writer.h"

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

PyMethodDef kMethods[] = {
    method<kEncodeJpeg, ImageWriter>([](ImageWriter&, BytesArg data, std::uint32_t width,
                                        std::uint32_t height, std::uint8_t quality) -> PyObject* {
      auto stream = ImageWriter::encode_jpeg(data.view, width, height, quality);
      if (!stream) return raise(PyExc_ValueError, stream.error());
      return to_py(ByteList{std::move(*stream)});
    }),
    method<kSubmitAsync, ImageWriter>([](ImageWriter&, Bytes data, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality) {
      ImageWriter::submit_async(std::move(data), width, height, quality,
                                [](Result<Bytes> outcome) { ImageWriter::log_outcome(outcome); });
    }),
    {},
};

}  // namespace

PyTypeObject* image_writer_type() {
  return class_type<ImageWriter>(
      kClass, {
                  .construct = constructor<kClass, ImageWriter>([] { return std::make_unique<ImageWriter>(); }),
                  .repr = repr<ImageWriter>([](ImageWriter&) { return "ImageWriter()"; }),
                  .methods = kMethods,
              });
}

}  // namespace kiv::py
