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

TEST(WorkQueue, TrySendFailsAtOnceWhenFullAndSucceedsAgainOnceThereIsRoom) {
  auto [tx, rx] = make_queue<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(i), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(99), SendStatus::Full);
  EXPECT_EQ(tx.send_until(99, std::chrono::steady_clock::now() + 20ms), SendStatus::Full);
  std::optional<int> got;
  ASSERT_EQ(rx.receive_for(got, 0ms), ReceiveStatus::Received);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(tx.try_send(3), SendStatus::Sent);
  for (int expected : {1, 2, 3}) {
    ASSERT_EQ(rx.receive_for(got, 0ms), ReceiveStatus::Received);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(rx.receive_for(got, 20ms), ReceiveStatus::TimedOut);
}

TEST(WorkQueue, ReceiverDrainsWhatIsLeftAfterTheLastSenderIsGoneThenSeesClosed) {
  auto [tx, rx] = make_queue<int>(4);
  Sender<int> second = tx;
  ASSERT_EQ(tx.send(1), SendStatus::Sent);
  ASSERT_EQ(second.send(2), SendStatus::Sent);
  tx.release();
  std::optional<int> got;
  ASSERT_EQ(rx.receive_for(got, 0ms), ReceiveStatus::Received);
  second.release();
  ASSERT_EQ(rx.receive_for(got, 1s), ReceiveStatus::Received);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(rx.receive_for(got, 10s), ReceiveStatus::Closed) << "must not wait once closed";
}

TEST(WorkQueue, AWaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_queue<int>(4);
  std::atomic<int> result{-1};
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    std::optional<int> got;
    result = static_cast<int>(rx.receive_for(got, 60s));
  });
  std::this_thread::sleep_for(20ms);
  tx.release();
  EXPECT_TRUE(eventually([&] { return result.load() != -1; }));
  receiver.join();
  EXPECT_EQ(result.load(), static_cast<int>(ReceiveStatus::Closed));
}

TEST(WorkQueue, GoneReceiverClosesTheQueueAndDiscardsItsItems) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_queue<Tracked>(2);
  ASSERT_EQ(tx.try_send(Tracked(1, live)), SendStatus::Sent);
  ASSERT_EQ(tx.try_send(Tracked(2, live)), SendStatus::Sent);
  EXPECT_EQ(live->load(), 2);
  rx.release();
  EXPECT_EQ(live->load(), 0);
  EXPECT_EQ(tx.try_send(Tracked(3, live)), SendStatus::Closed) << "closed outranks full";
  EXPECT_EQ(tx.send(Tracked(4, live)), SendStatus::Closed);
  EXPECT_EQ(live->load(), 0) << "refused items are destroyed";
}

TEST(WorkQueue, BlockedSendIsReleasedByRoomOrByTheReceiverGoing) {
  for (bool drop_receiver : {false, true}) {
    auto [tx, rx] = make_queue<int>(1);
    ASSERT_EQ(tx.send(0), SendStatus::Sent);
    std::atomic<int> status{-1};
    std::thread sender([&, tx = tx]() mutable { status = static_cast<int>(tx.send(1)); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(status.load(), -1) << "send must wait while the queue is full";
    std::optional<int> got;
    if (drop_receiver) {
      rx.release();
    } else {
      ASSERT_EQ(rx.receive_for(got, 0ms), ReceiveStatus::Received);
    }
    EXPECT_TRUE(eventually([&] { return status.load() != -1; }));
    sender.join();
    EXPECT_EQ(status.load(), static_cast<int>(drop_receiver ? SendStatus::Closed : SendStatus::Sent));
    if (!drop_receiver) {
      ASSERT_EQ(rx.receive_for(got, 1s), ReceiveStatus::Received);
      EXPECT_EQ(got, 1);
    }
  }
}

// Many producers, some waiting and some not, against one slow-ish consumer:
// nothing is lost or duplicated, each producer's items arrive in its order,
// and every Full answer corresponds to an item that was not delivered.
TEST(WorkQueue, ManyProducersOneConsumerLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  auto [tx, rx] = make_queue<std::pair<int, int>>(16);
  std::vector<std::vector<bool>> accepted(kProducers, std::vector<bool>(kPerProducer, false));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, tx = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        const SendStatus s = (p % 2 == 0) ? tx.send({p, i}) : tx.try_send({p, i});
        ASSERT_NE(s, SendStatus::Closed);
        accepted[p][i] = s == SendStatus::Sent;
        if (p % 2 == 0) {
          ASSERT_EQ(s, SendStatus::Sent);
        }
      }
    });
  }
  tx.release();  // the producers hold the remaining senders
  std::vector<int> next(kProducers, 0);
  std::vector<std::vector<bool>> received(kProducers, std::vector<bool>(kPerProducer, false));
  std::optional<std::pair<int, int>> got;
  for (;;) {
    const ReceiveStatus s = rx.receive_for(got, 10s);
    ASSERT_NE(s, ReceiveStatus::TimedOut);
    if (s == ReceiveStatus::Closed) break;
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
