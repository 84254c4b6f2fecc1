#include "kiv/observation_bus/observation_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace kiv::observation_bus {
namespace {

// Copies of what the readers visit.
std::vector<Bytes> window(const ObservationBus& bus, std::size_t n) {
  std::vector<Bytes> out;
  std::size_t announced = 0;
  bus.read_window(
      n, [&](std::size_t count) { return announced = count, true; },
      [&](ByteView e) { return out.emplace_back(e.begin(), e.end()), true; });
  EXPECT_EQ(out.size(), announced);
  return out;
}

std::optional<Bytes> latest(const ObservationBus& bus) {
  std::optional<Bytes> out;
  bus.read_latest([&](ByteView e) { return out.emplace(e.begin(), e.end()), true; });
  return out;
}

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
  EXPECT_FALSE(latest(bus).has_value());
  EXPECT_TRUE(window(bus, 5).empty());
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
  EXPECT_EQ(tags(window(bus, GetParam().n)), GetParam().expected);
  EXPECT_EQ(bus.len(), 3u);
  EXPECT_EQ(latest(bus)->at(0), 5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ObservationWindow,
                         testing::Values(WindowCase{2, {4, 5}}, WindowCase{3, {3, 4, 5}},
                                         WindowCase{10, {3, 4, 5}}, WindowCase{0, {}}));

TEST(ObservationBus, CapacityZeroKeepsOnlyTheNewest) {
  ObservationBus bus(0);
  fill(bus, 2);
  EXPECT_EQ(bus.len(), 1u);
  EXPECT_EQ(bus.capacity(), 0u);
  EXPECT_EQ(latest(bus)->at(0), 2);
  EXPECT_EQ(tags(window(bus, 4)), (std::vector<std::uint8_t>{2}));
}

TEST(ObservationBus, EntriesAreCopiesWhateverTheirSizeAndTheStorageTheyReuse) {
  ObservationBus bus(2);
  Bytes data(100, 1);
  bus.write(data);
  data.assign(100, 9);  // the caller's buffer is not the entry
  bus.write(Bytes(3, 2));
  bus.write(Bytes(200, 3));  // pushes out the 100-byte entry and grows its storage
  bus.write(Bytes{4});       // pushes out the 3-byte entry
  const auto seen = window(bus, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Bytes(200, 3));
  EXPECT_EQ(seen[1], Bytes{4});
}

TEST(ObservationBus, AVisitReturningFalseStopsTheRead) {
  ObservationBus bus(4);
  fill(bus, 4);
  int visits = 0;
  EXPECT_FALSE(bus.read_window(4, [](std::size_t) { return true; }, [&](ByteView) { return ++visits, false; }));
  EXPECT_EQ(visits, 1);
  EXPECT_FALSE(bus.read_window(4, [](std::size_t) { return false; }, [&](ByteView) { return ++visits, true; }));
  EXPECT_EQ(visits, 1);
  EXPECT_FALSE(bus.read_latest([](ByteView) { return false; }));
  EXPECT_TRUE(bus.read_latest([](ByteView e) { return e[0] == 4; }));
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
        auto seen = window(bus, 16);
        ASSERT_LE(seen.size(), 16u);
        for (std::size_t i = 0; i < seen.size(); ++i) {
          ASSERT_EQ(seen[i].size(), 8u);
          if (i > 0) {  // consecutive writes, modulo the tag wrap
            ASSERT_EQ(seen[i][0], static_cast<std::uint8_t>((seen[i - 1][0] + 1) % 251));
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
}  // namespace kiv::observation_bus
