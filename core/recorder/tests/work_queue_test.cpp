#include "../src/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; generous, since the machines are shared.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts live instances, to show that refused and abandoned items are destroyed.
struct Tracked {
  explicit Tracked(int v, std::shared_ptr<std::atomic<int>> c) : value(v), live(std::move(c)) { ++*live; }
  Tracked(Tracked&& o) noexcept : value(o.value), live(o.live) { ++*live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*live; }
  int value;
  std::shared_ptr<std::atomic<int>> live;
};

TEST(WorkQueue, OrdinaryItemsStopAtCapacityAndUrgentOnesTakeTheReserve) {
  auto [tx, rx] = make_queue<int>(3, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(i), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(99), SendStatus::Full);
  EXPECT_EQ(tx.send_urgent(3), SendStatus::Sent);
  EXPECT_EQ(tx.send_urgent(99), SendStatus::Full) << "the reserve is used up too";
  std::optional<int> got;
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(tx.try_send(4), SendStatus::Sent) << "the urgent item waiting takes none of the ordinary room";
  EXPECT_EQ(tx.try_send(99), SendStatus::Full);
  for (int expected : {1, 2, 3, 4}) {
    ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(rx.try_receive(got), ReceiveStatus::Empty);
}

TEST(WorkQueue, AnUrgentItemWaitingFirstLeavesTheWholeOrdinaryRoom) {
  auto [tx, rx] = make_queue<int>(3, 1);
  ASSERT_EQ(tx.send_urgent(-1), SendStatus::Sent);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(i), SendStatus::Sent) << i;
  EXPECT_EQ(tx.try_send(99), SendStatus::Full);
  std::optional<int> got;
  for (int expected : {-1, 0, 1, 2}) {
    ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
    EXPECT_EQ(got, expected);
  }
}

TEST(WorkQueue, ReceiverDrainsWhatIsLeftAfterTheLastSenderIsGoneThenSeesClosed) {
  auto [tx, rx] = make_queue<int>(4);
  Sender<int> second = tx;
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  ASSERT_EQ(second.try_send(2), SendStatus::Sent);
  tx.release();
  std::optional<int> got;
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
  second.release();
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(rx.try_receive(got), ReceiveStatus::Closed);
  rx.sleep_until_woken();  // returns at once once closed
}

// What wakes a receiver that polls (waits a poll period) and one that sleeps:
// an ordinary item below half full wakes only a sleeper; passing half full,
// an urgent item and the last sender going wake either at once.
TEST(WorkQueue, WhatWakesAPollingAndASleepingReceiver) {
  enum class Event { Item, HalfFull, Urgent, LastSenderGone };
  for (bool sleeping : {false, true}) {
    for (Event event : {Event::Item, Event::HalfFull, Event::Urgent, Event::LastSenderGone}) {
      // The receiver outlives its thread: a woken thread that ended would
      // close the queue under the sends still to come.
      auto queue = make_queue<int>(8, 1);
      auto& tx = queue.first;
      auto& rx = queue.second;
      std::atomic<bool> returned{false};
      std::thread receiver([&, sleeping] {
        if (sleeping)
          rx.sleep_until_woken();
        else
          rx.wait_for_wake(60s);
        returned = true;
      });
      std::this_thread::sleep_for(20ms);
      switch (event) {
        case Event::Item:
          ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
          break;
        case Event::HalfFull:
          for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
          break;
        case Event::Urgent:
          ASSERT_EQ(tx.send_urgent(1), SendStatus::Sent);
          break;
        case Event::LastSenderGone:
          tx.release();
          break;
      }
      const bool wakes = sleeping || event != Event::Item;
      if (wakes) {
        EXPECT_TRUE(eventually([&] { return returned.load(); })) << sleeping << int(event);
      } else {
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load()) << "an ordinary item must not wake a polling receiver";
        tx.release();
      }
      receiver.join();
    }
  }
}

// A receiver that sleeps whenever the queue is empty, against a sender that
// waits for each item to be taken before it sends the next: a lost wake-up
// would stall the exchange.
TEST(WorkQueue, ASleepingReceiverMissesNoWakeUp) {
  constexpr int kItems = 3000;
  auto [tx, rx] = make_queue<int>(16);
  std::atomic<int> taken{0};
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    std::optional<int> got;
    for (;;) {
      const ReceiveStatus s = rx.try_receive(got);
      if (s == ReceiveStatus::Closed) return;
      if (s == ReceiveStatus::Empty)
        rx.sleep_until_woken();
      else
        taken.fetch_add(1);
    }
  });
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
    ASSERT_TRUE(eventually([&] { return taken.load() == i + 1; })) << "item " << i << " was not taken";
  }
  tx.release();
  receiver.join();
}

TEST(WorkQueue, GoneReceiverClosesTheQueueAndDiscardsItsItems) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_queue<Tracked>(2, 1);
  ASSERT_EQ(tx.try_send(Tracked(1, live)), SendStatus::Sent);
  ASSERT_EQ(tx.send_urgent(Tracked(2, live)), SendStatus::Sent);
  EXPECT_EQ(live->load(), 2);
  EXPECT_TRUE(tx.receiver_alive());
  rx.release();
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(live->load(), 0);
  EXPECT_EQ(tx.try_send(Tracked(3, live)), SendStatus::Closed);
  EXPECT_EQ(tx.send_urgent(Tracked(4, live)), SendStatus::Closed);
  EXPECT_EQ(live->load(), 0) << "refused items are destroyed";
}

// Items the receiver is done with are destroyed by the next send, on the
// sender's thread; when the senders fall behind, the receiver destroys them.
TEST(WorkQueue, ItemsGivenBackAreDestroyedByTheNextSend) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_queue<Tracked>(128);
  std::optional<Tracked> got;
  ASSERT_EQ(tx.try_send(Tracked(1, live)), SendStatus::Sent);
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
  rx.give_back(std::move(*got));
  got.reset();
  EXPECT_EQ(live->load(), 1) << "kept for the senders' side";
  ASSERT_EQ(tx.try_send(Tracked(2, live)), SendStatus::Sent);
  EXPECT_EQ(live->load(), 1) << "destroyed by the send; only the new item lives";
  ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
  got.reset();

  for (int i = 0; i < 100; ++i) ASSERT_EQ(tx.try_send(Tracked(i, live)), SendStatus::Sent);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(rx.try_receive(got), ReceiveStatus::Received);
    rx.give_back(std::move(*got));
    got.reset();
  }
  EXPECT_LT(live->load(), 100) << "the return slots are bounded";
  EXPECT_GT(live->load(), 0);
  ASSERT_EQ(tx.try_send(Tracked(0, live)), SendStatus::Sent);
  EXPECT_EQ(live->load(), 1);
}

TEST(WorkQueue, ItemsLeftInTheQueueAreDestroyedWithIt) {
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    auto [tx, rx] = make_queue<Tracked>(4);
    ASSERT_EQ(tx.try_send(Tracked(1, live)), SendStatus::Sent);
    ASSERT_EQ(tx.try_send(Tracked(2, live)), SendStatus::Sent);
    tx.abandon();
    EXPECT_EQ(live->load(), 2);
  }
  EXPECT_EQ(live->load(), 0);
}

// Many producers, some retrying when the queue is full and some not, against
// one consumer that polls and sleeps as the recorder's worker does: nothing
// is lost or duplicated, each producer's items arrive in its order, and every
// Full answer corresponds to an item that was not delivered.
TEST(WorkQueue, ManyProducersOneConsumerLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  auto [tx, rx] = make_queue<std::pair<int, int>>(16);
  std::vector<std::vector<bool>> accepted(kProducers, std::vector<bool>(kPerProducer, false));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, tx = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        SendStatus s;
        while ((s = tx.try_send({p, i})) == SendStatus::Full && p % 2 == 0) std::this_thread::yield();
        ASSERT_NE(s, SendStatus::Closed);
        accepted[p][i] = s == SendStatus::Sent;
        if (i % 1000 == 999) std::this_thread::sleep_for(2ms);  // lets the consumer fall asleep now and then
      }
    });
  }
  tx.release();  // the producers hold the remaining senders
  std::vector<int> next(kProducers, 0);
  std::vector<std::vector<bool>> received(kProducers, std::vector<bool>(kPerProducer, false));
  std::optional<std::pair<int, int>> got;
  int empty_in_a_row = 0;
  for (;;) {
    const ReceiveStatus s = rx.try_receive(got);
    if (s == ReceiveStatus::Closed) break;
    if (s == ReceiveStatus::Empty) {
      if (++empty_in_a_row < 3)
        rx.wait_for_wake(1ms);
      else
        rx.sleep_until_woken();
      continue;
    }
    empty_in_a_row = 0;
    auto [p, i] = *got;
    ASSERT_GE(i, next[p]) << "out of order or duplicated";
    next[p] = i + 1;
    received[p][i] = true;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, accepted);
}

TEST(WorkQueue, ZeroCapacityHoldsOneItem) {
  auto [tx, rx] = make_queue<int>(0);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Full);
}

}  // namespace
}  // namespace kiv::recorder
