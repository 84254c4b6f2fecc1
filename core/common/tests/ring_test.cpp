#include "kiv/common/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kiv {
namespace {

template <class T>
std::vector<T> contents(const Ring<T>& ring) {
  return std::vector<T>(ring.begin(), ring.end());
}

TEST(Ring, ReservesUpFrontAndKeepsOrderAcrossWrapAround) {
  Ring<int> ring(3);
  EXPECT_EQ(ring.capacity(), 3u);
  EXPECT_TRUE(ring.empty());
  for (int i = 1; i <= 7; ++i) {
    if (ring.size() == 3) ring.drop_front();
    ring.push_back(i);
    EXPECT_EQ(ring.capacity(), 3u) << "bounded use must not grow the storage";
  }
  EXPECT_EQ(contents(ring), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(ring.front(), 5);
  EXPECT_EQ(ring.back(), 7);
  EXPECT_EQ(ring.pop_front(), 5);
  EXPECT_EQ(contents(ring), (std::vector<int>{6, 7}));
}

TEST(Ring, GrowsWhenPushedFullKeepingOrder) {
  Ring<std::string> ring;  // capacity 0
  EXPECT_EQ(ring.capacity(), 0u);
  ring.push_back("a");
  ring.push_back("b");
  ring.drop_front();
  ring.push_back("c");  // wraps, then grows on the next push
  ring.push_back("d");
  EXPECT_EQ(contents(ring), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(Ring, DestroysEveryElementItOwns) {
  auto token = std::make_shared<int>(0);
  {
    Ring<std::shared_ptr<int>> ring(2);
    ring.push_back(token);
    ring.push_back(token);
    ring.drop_front();
    ring.push_back(token);
    Ring<std::shared_ptr<int>> moved(std::move(ring));
    EXPECT_EQ(token.use_count(), 3);
    moved.clear();
    EXPECT_EQ(token.use_count(), 1);
    moved.push_back(token);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Ring, ImpossibleReservationThrowsBadAlloc) {
  EXPECT_THROW(Ring<std::string>(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
}

}  // namespace
}  // namespace kiv
