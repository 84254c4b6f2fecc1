#include "kiv/image_writer/image_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kiv/common/log.h"

namespace kiv::image_writer {
namespace {

Bytes frame(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  Bytes rgb(std::size_t{width} * height * 3);
  std::mt19937 random(seed);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
  return rgb;
}

bool is_complete_jpeg(const Bytes& stream) {
  return stream.size() > 4 && stream[0] == 0xFF && stream[1] == 0xD8 &&
         stream[stream.size() - 2] == 0xFF && stream.back() == 0xD9;
}

std::string size_message(const std::string& size, const std::string& rule) {
  return "JPEG encoding failed: Format error encoding Jpeg:\nInvalid image size (" + size +
         ") to encode as JPEG: " + rule;
}
const std::string kFormatRule = "width and height must be >= 1 and <= 65535";
// libjpeg's own refusal, which comes back through its error exit.
const std::string kEncoderLimit = "JPEG encoding failed: Maximum supported image dimension is 65500 pixels";

struct Refused {
  std::size_t bytes;
  std::uint32_t width, height;
  std::string message;
  friend void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.width << 'x' << c.height << " with " << c.bytes << " bytes";
  }
};

class EncodeRefuses : public testing::TestWithParam<Refused> {};

TEST_P(EncodeRefuses, WithTheExactMessage) {
  const Refused& c = GetParam();
  Bytes data(c.bytes);
  auto result = ImageWriter::encode_jpeg(data, c.width, c.height, 85);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeRefuses,
    testing::Values(
        Refused{11, 2, 2, "Invalid image data: expected 12 bytes for 2x2 RGB, got 11"},
        Refused{13, 2, 2, "Invalid image data: expected 12 bytes for 2x2 RGB, got 13"},
        Refused{0, 65536, 65536, "Invalid image data: expected 12884901888 bytes for 65536x65536 RGB, got 0"},
        Refused{0, UINT32_MAX, UINT32_MAX, "Failed to create image buffer"},
        Refused{0, 0, 10, size_message("0 x 10", kFormatRule)},
        Refused{0, 7, 0, size_message("7 x 0", kFormatRule)},
        Refused{210000, 70000, 1, size_message("70000 x 1", kFormatRule)},
        Refused{196608, 1, 65536, size_message("1 x 65536", kFormatRule)},
        Refused{196503, 65501, 1, kEncoderLimit},
        Refused{196605, 1, 65535, kEncoderLimit}));

TEST(Encode, TheLargestDimensionsTheEncoderTakes) {
  for (auto [w, h] : {std::pair{65500u, 1u}, std::pair{1u, 65500u}}) {
    auto result = ImageWriter::encode_jpeg(frame(w, h), w, h, 85);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(is_complete_jpeg(*result));
  }
}

TEST(Encode, OutputGrowsPastTheReservationOfOneBytePerPixel) {
  // Noise at full quality costs several bytes per pixel.
  auto result = ImageWriter::encode_jpeg(frame(64, 64), 64, 64, 100);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_GT(result->size(), 64u * 64u);
  EXPECT_TRUE(is_complete_jpeg(*result));
}

TEST(Encode, QualityIsClampedIntoOneToHundred) {
  const Bytes rgb = frame(16, 8);
  auto encode = [&](std::uint8_t q) { return ImageWriter::encode_jpeg(rgb, 16, 8, q).value(); };
  EXPECT_EQ(encode(0), encode(1));
  EXPECT_EQ(encode(101), encode(100));
  EXPECT_EQ(encode(255), encode(100));
  EXPECT_NE(encode(1), encode(2));
  EXPECT_NE(encode(99), encode(100));
}

Result<Bytes> outcome_of_submit(Bytes data, std::uint32_t w, std::uint32_t h) {
  std::promise<Result<Bytes>> promise;
  auto future = promise.get_future();
  ImageWriter::submit_async(std::move(data), w, h, 85,
                            [p = std::move(promise)](Result<Bytes> r) mutable { p.set_value(std::move(r)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

TEST(SubmitAsync, HandsTheEncodingResultToTheCompletion) {
  const Bytes rgb = frame(32, 24);
  auto done = outcome_of_submit(rgb, 32, 24);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, ImageWriter::encode_jpeg(rgb, 32, 24, 85).value());

  auto failed = outcome_of_submit(Bytes(5), 2, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Invalid image data: expected 12 bytes for 2x2 RGB, got 5");
}

TEST(SubmitAsync, OutcomesAreLoggedWithTheirTexts) {
  std::vector<std::tuple<log::Level, std::string, std::string>> seen;
  log::install([&](const log::Record& r) { seen.emplace_back(r.level, r.target, r.message); },
               log::Level::Debug);
  ImageWriter::log_outcome(Bytes(321));
  ImageWriter::log_outcome(fail("Failed to create image buffer"));
  log::install([&](const log::Record& r) { seen.emplace_back(r.level, r.target, r.message); },
               log::Level::Error);
  ImageWriter::log_outcome(Bytes(7));  // debug is not admitted
  log::reset();
  using T = std::tuple<log::Level, std::string, std::string>;
  EXPECT_EQ(seen, (std::vector<T>{
                      T{log::Level::Debug, "kiv_native", "ImageWriter: encoded 321 bytes async"},
                      T{log::Level::Error, "kiv_native",
                        "ImageWriter: async encoding failed: Failed to create image buffer"},
                  }));
}

}  // namespace
}  // namespace kiv::image_writer
