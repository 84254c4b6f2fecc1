#include "kiv/image_writer/image_writer.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h uses FILE and size_t without including their headers
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h, which it needs

#include "kiv/common/fault.h"
#include "kiv/common/log.h"
#include "kiv/common/strings.h"

namespace kiv::image_writer {
namespace {

constexpr std::uint32_t kMaxDimension = 65535;
constexpr std::size_t kMinOutput = 1024;  // room for the headers of a tiny frame
constexpr JDIMENSION kRowsPerCall = 16;


// One encoding, shared with libjpeg's callbacks through client_data. libjpeg
// reports failures through error_exit, which jumps back into compress(); the
// callbacks therefore never let a C++ exception into libjpeg's C frames, and
// everything a jump can skip is trivially destructible.
struct Session {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  jpeg_destination_mgr destination;
  std::jmp_buf failed;
  Bytes* out;
  bool out_of_memory;
  char message[JMSG_LENGTH_MAX];
};

Session& session_of(j_common_ptr cinfo) { return *static_cast<Session*>(cinfo->client_data); }
Session& session_of(j_compress_ptr cinfo) { return *static_cast<Session*>(cinfo->client_data); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  Session& s = session_of(cinfo);
  (*cinfo->err->format_message)(cinfo, s.message);
  std::longjmp(s.failed, 1);
}

void on_output_message(j_common_ptr) {}  // warnings are not printed to stderr

void on_init_destination(j_compress_ptr cinfo) {
  Session& s = session_of(cinfo);
  s.destination.next_output_byte = s.out->data();
  s.destination.free_in_buffer = s.out->size();
}

// The whole buffer is full: double it and go on behind the written part.
boolean on_buffer_full(j_compress_ptr cinfo) {
  Session& s = session_of(cinfo);
  const std::size_t used = s.out->size();
  try {
    s.out->resize(used * 2);
  } catch (...) {
    s.out_of_memory = true;
  }
  if (s.out_of_memory) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  s.destination.next_output_byte = s.out->data() + used;
  s.destination.free_in_buffer = s.out->size() - used;
  return TRUE;
}

void on_term_destination(j_compress_ptr cinfo) {
  Session& s = session_of(cinfo);
  s.out->resize(s.out->size() - s.destination.free_in_buffer);
}

// Runs libjpeg over the RGB rows. Returns false when libjpeg failed, with the
// description in s.message. Only trivially destructible objects live in this
// frame, because a failure returns to the setjmp below by longjmp.
bool compress(Session& s, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
              int quality) {
  if (setjmp(s.failed) != 0) return false;
  jpeg_create_compress(&s.cinfo);
  s.cinfo.dest = &s.destination;
  s.cinfo.image_width = width;
  s.cinfo.image_height = height;
  s.cinfo.input_components = 3;
  s.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s.cinfo);  // YCbCr, JFIF, standard Huffman tables, baseline
  jpeg_set_quality(&s.cinfo, quality, TRUE);  // Annex K tables scaled, capped at 255
  s.cinfo.optimize_coding = FALSE;
  s.cinfo.write_JFIF_header = TRUE;
  s.cinfo.JFIF_major_version = 1;
  s.cinfo.JFIF_minor_version = 2;
  s.cinfo.density_unit = 0;
  s.cinfo.X_density = 1;
  s.cinfo.Y_density = 1;
  for (int c = 0; c < 3; ++c) {
    s.cinfo.comp_info[c].h_samp_factor = 1;
    s.cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&s.cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  JSAMPROW rows[kRowsPerCall];
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    const JDIMENSION first = s.cinfo.next_scanline;
    const JDIMENSION count = std::min(kRowsPerCall, s.cinfo.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + (first + i) * stride;
    jpeg_write_scanlines(&s.cinfo, rows, count);
  }
  jpeg_finish_compress(&s.cinfo);
  return true;
}

}  // namespace

Result<Bytes> ImageWriter::encode_jpeg(ByteView data, std::uint32_t width, std::uint32_t height,
                                       std::uint8_t quality) {
  std::uint64_t expected = 0;
  const bool beyond_64_bits =
      __builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{3}, &expected);
  // No byte string can be that long; the count cannot even be shown.
  if (beyond_64_bits) return fail("Failed to create image buffer");
  if (expected != data.size())
    return fail(str_cat("Invalid image data: expected ", expected, " bytes for ", width, 'x',
                        height, " RGB, got ", data.size()));
  const int clamped = std::clamp<int>(quality, 1, 100);
  if (expected > std::uint64_t{UINT32_MAX}) return fail("Failed to create image buffer");
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
    return fail(str_cat("JPEG encoding failed: Format error encoding Jpeg:\nInvalid image size (",
                        width, " x ", height,
                        ") to encode as JPEG: width and height must be >= 1 and <= 65535"));
  // Sizes from 65501 to 65535 are refused by libjpeg itself, through its error path.

  Bytes image(data.begin(), data.end());
  Bytes out;
  out.resize(std::max<std::size_t>(std::size_t{width} * height, kMinOutput));

  Session s{};
  s.out = &out;
  s.cinfo.err = jpeg_std_error(&s.errors);
  s.errors.error_exit = on_error;
  s.errors.output_message = on_output_message;
  s.cinfo.client_data = &s;
  s.destination.init_destination = on_init_destination;
  s.destination.empty_output_buffer = on_buffer_full;
  s.destination.term_destination = on_term_destination;
  const bool ok = compress(s, image.data(), width, height, clamped);
  jpeg_destroy_compress(&s.cinfo);  // frees libjpeg's memory on both paths
  if (s.out_of_memory) throw std::bad_alloc();
  if (!ok) return fail(str_cat("JPEG encoding failed: ", static_cast<const char*>(s.message)));
  return out;
}

void ImageWriter::submit_async(Bytes data, std::uint32_t width, std::uint32_t height,
                               std::uint8_t quality, Completion done) {
  try {
    std::thread([data = std::move(data), width, height, quality, done = std::move(done)]() mutable {
      Result<Bytes> outcome = encode_jpeg(data, width, height, quality);
      Bytes().swap(data);
      done(std::move(outcome));
    }).detach();
  } catch (const std::system_error& e) {
    // The closure, and the frame with it, is already gone.
    throw Fault(str_cat("failed to spawn thread: ", system_error_text(e.code().value())));
  }
}

void ImageWriter::log_outcome(const Result<Bytes>& outcome) {
  if (outcome) {
    KIV_LOG(log::Level::Debug, "kiv_native", "ImageWriter: encoded ", outcome->size(), " bytes async");
  } else {
    KIV_LOG(log::Level::Error, "kiv_native", "ImageWriter: async encoding failed: ",
            outcome.error().message);
  }
}

}  // namespace kiv::image_writer
