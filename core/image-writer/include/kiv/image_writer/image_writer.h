#pragma once
// JPEG encoding of raw RGB frames (8 bits per channel, rows packed top to
// bottom), on the caller's thread or fire-and-forget on a thread of its own.
// Every stream is baseline JFIF 1.02 with the standard Huffman tables, full
// resolution Y/Cb/Cr and the standard quantisation tables scaled by quality.

#include <cstdint>
#include <functional>

#include "kiv/common/bytes.h"
#include "kiv/common/error.h"

namespace kiv::image_writer {

class ImageWriter {
 public:
  // Receives the outcome of one background encoding, on the encoding thread.
  using Completion = std::move_only_function<void(Result<Bytes>)>;

  // Encodes width x height RGB pixels (exactly width * height * 3 bytes).
  // quality is clamped into 1..100. Errors carry the message text raised to Python.
  static Result<Bytes> encode_jpeg(ByteView data, std::uint32_t width, std::uint32_t height,
                                   std::uint8_t quality);

  // Starts one detached thread that owns `data` and `done`, encodes the frame
  // and hands the result to `done`. Returns without waiting. A thread that
  // cannot be started is a kiv::Fault ("failed to spawn thread: <system error>");
  // the data is freed then.
  static void submit_async(Bytes data, std::uint32_t width, std::uint32_t height,
                           std::uint8_t quality, Completion done);

  // The completion of the Python class: the outcome goes only to the log
  // (target "kiv_native"), the stream is discarded.
  static void log_outcome(const Result<Bytes>& outcome);
};

}  // namespace kiv::image_writer
