#include "kiv/action_bus/action_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace kiv::action_bus {
namespace {

Bytes entry(std::uint8_t tag) { return Bytes{tag, tag}; }

std::vector<std::uint8_t> drain(ActionBus& bus) {
  std::vector<std::uint8_t> tags;
  while (auto e = bus.read()) tags.push_back(e->front());
  return tags;
}

struct QueueCase {
  std::uint32_t capacity;
  int writes;
  std::vector<std::uint8_t> expected;  // tags read back, oldest first
};

class ActionBusQueue : public testing::TestWithParam<QueueCase> {};

TEST_P(ActionBusQueue, KeepsTheNewestEntriesOldestFirst) {
  ActionBus bus(GetParam().capacity);
  for (int i = 1; i <= GetParam().writes; ++i) bus.write(entry(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(drain(bus), GetParam().expected);
  EXPECT_TRUE(bus.is_empty());
  EXPECT_FALSE(bus.read().has_value());
}

INSTANTIATE_TEST_SUITE_P(Capacities, ActionBusQueue,
                         testing::Values(QueueCase{1, 2, {2}},  // latest wins
                                         QueueCase{0, 2, {2}},  // 0 behaves as 1
                                         QueueCase{3, 4, {2, 3, 4}},
                                         QueueCase{3, 2, {1, 2}},
                                         QueueCase{2, 0, {}}));

TEST(ActionBus, ZeroCapacityIsStoredAsOne) { EXPECT_EQ(ActionBus(0).capacity(), 1u); }

TEST(ActionBus, EmptyEntryStillCountsAsPending) {
  ActionBus bus(1);
  bus.write(Bytes{});
  EXPECT_FALSE(bus.is_empty());
  auto e = bus.read();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());
  EXPECT_TRUE(bus.is_empty());
}

TEST(ActionBus, UnreservableCapacityThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process instead of throwing bad_alloc";
#endif
  EXPECT_THROW(ActionBus(0xFFFFFFFFu), std::bad_alloc);
}

TEST(ActionBus, ConcurrentWritersAndReadersLoseNothingBeyondTheBound) {
  ActionBus bus(8);
  constexpr int kWriters = 4, kPerWriter = 5000;
  std::atomic<int> read_count{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) bus.write(Bytes(16, 7));
    });
  std::thread reader([&] {
    while (!done.load()) {
      if (auto e = bus.read()) {
        EXPECT_EQ(e->size(), 16u);
        read_count.fetch_add(1);
      }
    }
  });
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  int left = static_cast<int>(drain(bus).size());
  EXPECT_LE(left, 8);
  EXPECT_LE(read_count.load() + left, kWriters * kPerWriter);
}

}  // namespace
}  // namespace kiv::action_bus
