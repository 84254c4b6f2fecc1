#include "kiv/observation_bus/observation_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace kiv {
namespace {

std::vector<std::uint8_t> tags(const std::vector<Bytes>& entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) out.push_back(e.at(0));
  return out;
}

void fill(ObservationBus& bus, int writes) {
  for (int i = 1; i <= writes; ++i) bus.write(Bytes{static_cast<std::uint8_t>(i)});
}

TEST(ObservationBus, NewBusIsEmpty) {
  ObservationBus bus(3);
  EXPECT_EQ(bus.len(), 0u);
  EXPECT_TRUE(bus.is_empty());
  EXPECT_FALSE(bus.read_latest().has_value());
  EXPECT_TRUE(bus.read_window(5).empty());
  EXPECT_EQ(bus.capacity(), 3u);
}

struct WindowCase {
  std::size_t n;
  std::vector<std::uint8_t> expected;
};

class ObservationWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(ObservationWindow, ReturnsTheLastNOldestFirstWithoutConsuming) {
  ObservationBus bus(3);
  fill(bus, 5);  // holds 3, 4, 5
  EXPECT_EQ(tags(bus.read_window(GetParam().n)), GetParam().expected);
  EXPECT_EQ(bus.len(), 3u);
  EXPECT_EQ(bus.read_latest()->at(0), 5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ObservationWindow,
                         testing::Values(WindowCase{2, {4, 5}}, WindowCase{3, {3, 4, 5}},
                                         WindowCase{10, {3, 4, 5}}, WindowCase{0, {}}));

TEST(ObservationBus, CapacityZeroKeepsOnlyTheNewest) {
  ObservationBus bus(0);
  fill(bus, 2);
  EXPECT_EQ(bus.len(), 1u);
  EXPECT_EQ(bus.capacity(), 0u);
  EXPECT_EQ(bus.read_latest()->at(0), 2);
  EXPECT_EQ(tags(bus.read_window(4)), (std::vector<std::uint8_t>{2}));
}

TEST(ObservationBus, UnreservableCapacityThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process instead of throwing bad_alloc";
#endif
  EXPECT_THROW(ObservationBus(0xFFFFFFFFu), std::bad_alloc);
}

TEST(ObservationBus, ReadersRacingAWriterSeeWholeOrderedWindows) {
  ObservationBus bus(16);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) bus.write(Bytes(8, static_cast<std::uint8_t>(i % 251)));
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        auto window = bus.read_window(16);
        ASSERT_LE(window.size(), 16u);
        for (std::size_t i = 0; i < window.size(); ++i) {
          ASSERT_EQ(window[i].size(), 8u);
          if (i > 0) {  // consecutive writes, modulo the tag wrap
            ASSERT_EQ(window[i][0], static_cast<std::uint8_t>((window[i - 1][0] + 1) % 251));
          }
        }
        std::this_thread::yield();  // glibc's rwlock prefers readers; let the writer in
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bus.len(), 16u);
}

}  // namespace
}  // namespace kiv
