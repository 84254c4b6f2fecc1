#include "kiv/common/log_buffer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/lifecycle.h"
#include "kiv/common/log.h"
#include "kiv/testing/fork.h"

namespace kiv::log {
namespace {

void push(RecordBuffer& buffer, std::string_view message) {
  buffer.push(Record{Level::Warn, "mcap_writer", message});
}

std::vector<std::string> messages(const RecordBuffer::Taken& taken) {
  std::vector<std::string> out;
  for (const OwnedRecord& r : taken.records) out.push_back(r.message);
  return out;
}

TEST(RecordBuffer, KeepsUpToItsCapacityInOrderAndCountsTheRest) {
  RecordBuffer buffer(3);
  for (const char* m : {"a", "b", "c", "d", "e"}) push(buffer, m);
  RecordBuffer::Taken taken = buffer.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(taken.dropped, 2u);
  EXPECT_EQ(taken.records[0].level, Level::Warn);
  EXPECT_EQ(taken.records[0].target, "mcap_writer");
  // A take empties the buffer and the count.
  push(buffer, "f");
  taken = buffer.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"f"}));
  EXPECT_EQ(taken.dropped, 0u);
  EXPECT_TRUE(buffer.take().records.empty());
}

// The taker sleeps until the first record comes, and waits no more once asked
// to stop: what is still kept is taken first, then the wait comes back empty.
TEST(RecordBuffer, AWaitingTakerWakesForRecordsAndEndsWhenAskedToStop) {
  RecordBuffer buffer(8);
  std::mutex mutex;
  std::vector<std::string> taken_so_far;
  std::thread taker([&] {
    for (;;) {
      RecordBuffer::Taken taken = buffer.take_waiting();
      if (taken.empty()) return;
      std::lock_guard lock(mutex);
      for (const auto& m : messages(taken)) taken_so_far.push_back(m);
    }
  });
  auto taken = [&] {
    std::lock_guard lock(mutex);
    return taken_so_far;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the taker is asleep by now, as a rule
  push(buffer, "a");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (taken().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(taken(), (std::vector<std::string>{"a"})) << "the first record wakes the taker";
  push(buffer, "b");
  push(buffer, "c");
  buffer.stop_waiting();
  taker.join();
  EXPECT_EQ(taken(), (std::vector<std::string>{"a", "b", "c"})) << "what was kept at the stop is taken, in order";
  EXPECT_TRUE(buffer.take_waiting().empty()) << "a stopped buffer does not wait";
}

TEST(RecordBuffer, AClosedBufferOnlyCounts) {
  RecordBuffer buffer(8);
  push(buffer, "kept");
  buffer.close();
  push(buffer, "late");
  RecordBuffer::Taken taken = buffer.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(taken.dropped, 1u);
  push(buffer, "later");
  taken = buffer.take();
  EXPECT_TRUE(taken.records.empty());
  EXPECT_EQ(taken.dropped, 1u);
}

TEST(RecordBuffer, EveryRecordOfConcurrentLoggersIsDeliveredOrCounted) {
  RecordBuffer buffer(16);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) buffer.push(Record{Level::Error, "kiv_native", "x"});
    });
  }
  std::uint64_t delivered = 0, dropped = 0;
  std::thread deliverer([&] {
    for (RecordBuffer::Taken taken; !(taken = buffer.take_waiting()).empty();) {
      delivered += taken.records.size();
      dropped += taken.dropped;
    }
  });
  for (auto& t : loggers) t.join();
  buffer.stop_waiting();
  deliverer.join();
  RecordBuffer::Taken rest = buffer.take();
  delivered += rest.records.size();
  dropped += rest.dropped;
  EXPECT_EQ(delivered + dropped, std::uint64_t{kThreads} * kEach);
  EXPECT_GT(delivered, 0u);
}

// Forks while other threads keep logging: the child, whose only thread is
// the forking one, must be able to log and take. SIGALRM ends a child that
// hangs on a lock left held by a thread that did not survive the fork.
RecordBuffer g_forked(64);

TEST(RecordBuffer, AChildProcessCanLogThroughTheFacadeAndTheBuffer) {
  KIV_SKIP_WHERE_FORKED_CHILDREN_CANNOT_ALLOCATE();
  lifecycle::on_fork(lifecycle::ForkStep::LogBuffer, {.prepare = [] { g_forked.before_fork(); },
                                                      .parent = [] { g_forked.after_fork_in_parent(); },
                                                      .child = [] { g_forked.after_fork_in_child(); }});
  install([](const Record& r) { g_forked.push(r); }, Level::Debug);
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&] {
      while (!done.load()) KIV_LOG(Level::Info, "mcap_writer", "busy parent");
    });
  }
  for (int i = 0; i < 200; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(5);
      KIV_LOG(Level::Error, "kiv_native", "from the child");
      RecordBuffer::Taken taken = g_forked.take();
      const bool only_own = taken.records.size() == 1 && taken.records[0].message == "from the child";
      _exit(only_own ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "fork " << i << ": the child hung (signal " << WTERMSIG(status) << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "fork " << i << ": the child saw records of its parent";
  }
  done.store(true);
  for (auto& t : loggers) t.join();
  reset();
  EXPECT_FALSE(g_forked.take().records.empty());
}

}  // namespace
}  // namespace kiv::log
