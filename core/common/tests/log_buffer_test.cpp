#include "kiv/common/log_buffer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/log.h"

namespace kiv::log {
namespace {

void push(RecordBuffer& buffer, std::string_view message, int& asked, bool granted = true) {
  buffer.push(Record{Level::Warn, "mcap_writer", message}, [&] {
    ++asked;
    return granted;
  });
}

std::vector<std::string> messages(const RecordBuffer::Taken& taken) {
  std::vector<std::string> out;
  for (const OwnedRecord& r : taken.records) out.push_back(r.message);
  return out;
}

TEST(RecordBuffer, KeepsUpToItsCapacityInOrderAndCountsTheRest) {
  RecordBuffer buffer(3);
  int asked = 0;
  for (const char* m : {"a", "b", "c", "d", "e"}) push(buffer, m, asked);
  RecordBuffer::Taken taken = buffer.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(taken.dropped, 2u);
  EXPECT_EQ(taken.records[0].level, Level::Warn);
  EXPECT_EQ(taken.records[0].target, "mcap_writer");
  // A take empties the buffer and the count.
  push(buffer, "f", asked);
  taken = buffer.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"f"}));
  EXPECT_EQ(taken.dropped, 0u);
  EXPECT_TRUE(buffer.take().records.empty());
}

TEST(RecordBuffer, AsksForOneDeliveryPerTakeAndAgainAfterARefusal) {
  RecordBuffer buffer(8);
  int asked = 0;
  push(buffer, "a", asked);
  push(buffer, "b", asked);
  EXPECT_EQ(asked, 1) << "one delivery takes every record waiting";
  buffer.take();
  push(buffer, "c", asked);
  EXPECT_EQ(asked, 2);
  buffer.take();
  push(buffer, "d", asked, /*granted=*/false);
  push(buffer, "e", asked, /*granted=*/false);
  push(buffer, "f", asked);
  push(buffer, "g", asked);
  EXPECT_EQ(asked, 5) << "a delivery that cannot happen is asked for again with the next record";
  EXPECT_EQ(messages(buffer.take()), (std::vector<std::string>{"d", "e", "f", "g"}));
}

TEST(RecordBuffer, AClosedBufferOnlyCountsAndAsksNothing) {
  RecordBuffer buffer(8);
  int asked = 0;
  push(buffer, "kept", asked);
  buffer.close();
  push(buffer, "late", asked);
  EXPECT_EQ(asked, 1);
  RecordBuffer::Taken taken = buffer.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(taken.dropped, 1u);
  push(buffer, "later", asked);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(buffer.take().records.empty());
}

TEST(RecordBuffer, EveryRecordOfConcurrentLoggersIsDeliveredOrCounted) {
  RecordBuffer buffer(16);
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<int> asked{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        buffer.push(Record{Level::Error, "kiv_native", "x"}, [&] {
          ++asked;
          return true;
        });
      }
    });
  }
  std::uint64_t delivered = 0, dropped = 0;
  std::atomic<bool> done{false};
  std::thread deliverer([&] {
    while (!done.load()) {
      RecordBuffer::Taken taken = buffer.take();
      delivered += taken.records.size();
      dropped += taken.dropped;
    }
  });
  for (auto& t : loggers) t.join();
  done.store(true);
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
  static const bool registered = pthread_atfork([] { g_forked.before_fork(); },
                                                [] { g_forked.after_fork_in_parent(); },
                                                [] { g_forked.after_fork_in_child(); }) == 0;
  ASSERT_TRUE(registered);
  install([](const Record& r) { g_forked.push(r, [] { return true; }); }, Level::Debug);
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
