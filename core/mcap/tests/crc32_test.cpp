#include "kiv/mcap/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <utility>

#include "../src/crc32_paths.h"

namespace kiv::mcap {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crc32, MatchesTheStandardCheckValueAndChainsAcrossPieces) {
  const Bytes check = bytes_of("123456789");
  EXPECT_EQ(crc32(check), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  Bytes long_input(1000);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint32_t whole = crc32(long_input);
  for (std::size_t cut : {0, 1, 7, 8, 9, 500, 999}) {
    ByteView v(long_input);
    EXPECT_EQ(crc32(v.subspan(cut), crc32(v.first(cut))), whole) << cut;
  }
}

// The folding path must give exactly what the tables give: every length
// from none through several four-block rounds and a partial block, at odd
// alignments, from several starting registers, for random and all-ones data.
TEST(Crc32, FoldingMatchesTheTablesAtEveryLengthAlignmentAndStart) {
#if defined(__x86_64__)
  if (!crc_detail::folding_available()) GTEST_SKIP() << "this CPU has no carry-less multiply";
  std::mt19937 rng(20261212);
  Bytes random(616);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes ones(616, 0xFF);
  const std::pair<const char*, const Bytes*> inputs[] = {{"random", &random}, {"ones", &ones}};
  for (const auto& [name, data] : inputs) {
    for (std::size_t offset : {0, 1, 3, 8, 13}) {
      for (std::uint32_t reg : {0xFFFFFFFFu, 0u, 0x9E3779B9u}) {
        for (std::size_t n = 0; n <= 600; ++n) {
          const ByteView v = ByteView(*data).subspan(offset, n);
          ASSERT_EQ(crc_detail::folding_update(v, reg), crc_detail::table_update(v, reg))
              << name << " offset " << offset << " length " << n << " register " << reg;
        }
      }
    }
  }
  // Long runs of the four-block loop, where an error in its constants would
  // compound.
  Bytes large((1 << 20) + 45);
  for (auto& b : large) b = static_cast<std::uint8_t>(rng());
  for (std::size_t size : {std::size_t{1} << 20, large.size()}) {
    for (std::uint32_t reg : {0xFFFFFFFFu, 0x9E3779B9u}) {
      const ByteView v = ByteView(large).first(size);
      EXPECT_EQ(crc_detail::folding_update(v, reg), crc_detail::table_update(v, reg)) << size;
    }
  }
#else
  GTEST_SKIP() << "the folding path is built for x86-64 only";
#endif
}

}  // namespace
}  // namespace kiv::mcap
