#include "kiv/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::watchdog {
namespace {

using namespace std::chrono_literals;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Threads of this process named "kiv-watchdog" (ctest runs every test in its own process).
int watch_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "kiv-watchdog") ++count;
  }
  return count;
}

// Polls until the condition holds; generous, since the machine may be busy.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool no_watch_threads() {
  return eventually([] { return watch_threads() == 0; });
}

struct ConversionCase {
  double deadline_ms;
  std::uint64_t micros;
};

class DeadlineConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(DeadlineConversion, TruncatesAndSaturates) {
  EXPECT_EQ(WatchdogTimer::deadline_micros(GetParam().deadline_ms), GetParam().micros);
}

constexpr auto kMaxMicros = std::numeric_limits<std::uint64_t>::max();
INSTANTIATE_TEST_SUITE_P(
    Values, DeadlineConversion,
    testing::Values(ConversionCase{1.9999, 1999}, ConversionCase{0.0005, 0}, ConversionCase{50.0, 50000},
                    ConversionCase{0.0, 0}, ConversionCase{-5.0, 0}, ConversionCase{-kInf, 0},
                    ConversionCase{kNaN, 0}, ConversionCase{kInf, kMaxMicros},
                    ConversionCase{1e30, kMaxMicros}, ConversionCase{1e12, 1'000'000'000'000'000}));

TEST(WatchdogTimer, NewWatchdogIsQuietAndCountsFromConstruction) {
  WatchdogTimer watchdog(100.0);
  EXPECT_FALSE(watchdog.is_emergency());
  EXPECT_EQ(watchdog.deadline_ms(), 100.0);
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(watchdog.elapsed_since_ping_ms(), 20.0);
  const auto pinged_at = std::chrono::steady_clock::now();
  watchdog.ping();
  const double after_ping = watchdog.elapsed_since_ping_ms();
  const std::chrono::duration<double, std::milli> since_ping = std::chrono::steady_clock::now() - pinged_at;
  EXPECT_GE(after_ping, 0.0);
  EXPECT_LE(after_ping, since_ping.count());
  EXPECT_EQ(watch_threads(), 0);  // nothing watches before arm()
}

TEST(WatchdogTimer, MissedDeadlineRaisesTheFlagAndEndsTheThread) {
  WatchdogTimer watchdog(50.0);
  const auto armed_at = std::chrono::steady_clock::now();
  watchdog.arm();
  ASSERT_TRUE(eventually([&] { return watchdog.is_emergency(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - armed_at, 50ms);
  EXPECT_TRUE(no_watch_threads());
  watchdog.ping();  // pings do not clear it
  EXPECT_TRUE(watchdog.is_emergency());
  watchdog.clear_emergency();
  std::this_thread::sleep_for(80ms);  // nothing watches until the next arm()
  EXPECT_FALSE(watchdog.is_emergency());
}

TEST(WatchdogTimer, RegularPingsKeepItQuiet) {
  WatchdogTimer watchdog(500.0);
  watchdog.arm();
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    watchdog.ping();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(watchdog.is_emergency());
  EXPECT_EQ(watch_threads(), 1);
  watchdog.disarm();
  EXPECT_TRUE(no_watch_threads());
  EXPECT_FALSE(watchdog.is_emergency());
}

TEST(WatchdogTimer, ArmAfterAnEmergencyClearsItAndWatchesFromNow) {
  WatchdogTimer watchdog(0.0);
  watchdog.arm();
  ASSERT_TRUE(eventually([&] { return watchdog.is_emergency(); }));
  ASSERT_TRUE(no_watch_threads());
  watchdog.arm();  // a zero deadline trips again at the first pass
  ASSERT_TRUE(eventually([&] { return watchdog.is_emergency(); }));
  EXPECT_TRUE(no_watch_threads());

  WatchdogTimer slow(kInf);
  slow.arm();
  slow.disarm();
  EXPECT_TRUE(no_watch_threads());
  slow.arm();
  EXPECT_FALSE(slow.is_emergency());
  EXPECT_TRUE(eventually([] { return watch_threads() == 1; }));
  slow.disarm();
  EXPECT_TRUE(no_watch_threads());
}

class DegenerateDeadline : public testing::TestWithParam<double> {};

TEST_P(DegenerateDeadline, TripsAtTheFirstPass) {
  WatchdogTimer watchdog(GetParam());
  watchdog.arm();
  EXPECT_TRUE(eventually([&] { return watchdog.is_emergency(); }));
  EXPECT_TRUE(no_watch_threads());
}

INSTANTIATE_TEST_SUITE_P(Values, DegenerateDeadline, testing::Values(0.0, -5.0, kNaN, -kInf));

TEST(WatchdogTimer, InfiniteDeadlineNeverTrips) {
  WatchdogTimer watchdog(kInf);
  watchdog.arm();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(watchdog.is_emergency());
  EXPECT_GT(watchdog.elapsed_since_ping_ms(), 50.0);
  watchdog.disarm();
  EXPECT_TRUE(no_watch_threads());
  EXPECT_FALSE(watchdog.is_emergency());
}

TEST(WatchdogTimer, DestroyingAnArmedWatchdogEndsItsThread) {
  {
    WatchdogTimer watchdog(kInf);
    watchdog.arm();
    ASSERT_TRUE(eventually([] { return watch_threads() == 1; }));
  }
  EXPECT_TRUE(no_watch_threads());
}

TEST(WatchdogTimer, ReArmsKeepOneWatchThread) {
  WatchdogTimer watchdog(kInf);
  for (int i = 0; i < 1000; ++i) watchdog.arm();
  EXPECT_EQ(watch_threads(), 1);
  // A disarm just before the re-arm races the thread's decision to end.
  for (int i = 0; i < 3000; ++i) {
    watchdog.arm();
    watchdog.ping();
    watchdog.disarm();
    watchdog.arm();
  }
  EXPECT_TRUE(eventually([] { return watch_threads() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watch_threads(), 1);  // still watching after the loop: one thread, not none
  EXPECT_FALSE(watchdog.is_emergency());
  watchdog.disarm();
  EXPECT_TRUE(no_watch_threads());
}

TEST(WatchdogTimer, ReArmWhileWatchingRestartsTheDeadline) {
  WatchdogTimer watchdog(100.0);
  watchdog.arm();
  std::this_thread::sleep_for(60ms);
  const auto rearmed_at = std::chrono::steady_clock::now();
  watchdog.arm();
  ASSERT_TRUE(eventually([&] { return watchdog.is_emergency(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - rearmed_at, 100ms);
  EXPECT_TRUE(no_watch_threads());
}

// The child of a fork has the watchdog's state but not its thread: it must still
// raise the emergency once the deadline has passed, and not before. The parent's
// watchdog, pinged, stays quiet. The child starts no thread and allocates
// nothing, so that the test runs in the sanitized builds too; re-arming in a
// child is tested from Python.
TEST(WatchdogTimer, ForkedChildRaisesTheEmergencyWithoutTheThread) {
  constexpr double kDeadlineMs = 200.0;
  WatchdogTimer watchdog(kDeadlineMs);
  watchdog.arm();
  // Pinged while it waits, so that a slow start (emulation, a loaded machine)
  // cannot let the thread trip and end before it is seen.
  ASSERT_TRUE(eventually([&] {
    watchdog.ping();
    return watch_threads() == 1;
  }));
  watchdog.ping();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing here allocates: a sanitizer's allocator may be unusable in the
    // child of a threaded process (kiv/testing/fork.h).
    int code = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!watchdog.is_emergency() && std::chrono::steady_clock::now() < end) usleep(1000);
    if (!watchdog.is_emergency()) code |= 2;
    else if (watchdog.elapsed_since_ping_ms() < kDeadlineMs) code |= 4;  // raised early
    watchdog.ping();  // pings do not clear it
    if (!watchdog.is_emergency()) code |= 8;
    _exit(code);
  }
  // The parent pings until the child has ended, whatever that takes.
  int status = 0;
  pid_t ended = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    watchdog.ping();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(watchdog.is_emergency());
  EXPECT_EQ(watch_threads(), 1);
  watchdog.disarm();
  EXPECT_TRUE(no_watch_threads());
}

TEST(WatchdogTimer, ClearEmergencyWhileWatchingChangesNothing) {
  WatchdogTimer watchdog(kInf);
  watchdog.arm();
  watchdog.clear_emergency();
  EXPECT_FALSE(watchdog.is_emergency());
  EXPECT_TRUE(eventually([] { return watch_threads() == 1; }));
}

// Pings, queries and re-arms from several threads race the watch threads; run
// under ThreadSanitizer by `make sanitize`.
TEST(WatchdogTimer, CallersRaceTheWatchThreads) {
  WatchdogTimer watchdog(10'000.0);
  watchdog.arm();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      while (!stop.load()) {
        watchdog.ping();
        EXPECT_GE(watchdog.elapsed_since_ping_ms(), 0.0);
        if (t == 0) watchdog.clear_emergency();
      }
    });
  std::thread rearm([&] {
    for (int i = 0; i < 20; ++i) {
      watchdog.arm();
      std::this_thread::sleep_for(2ms);
    }
  });
  rearm.join();
  std::this_thread::sleep_for(50ms);
  stop.store(true);
  for (auto& c : callers) c.join();
  EXPECT_FALSE(watchdog.is_emergency());
  watchdog.disarm();
  EXPECT_TRUE(no_watch_threads());

  // A short deadline trips while other threads keep reading the flags.
  WatchdogTimer tripping(5.0);
  tripping.arm();
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      EXPECT_TRUE(eventually([&] { return tripping.is_emergency(); }));
    });
  for (auto& r : readers) r.join();
  EXPECT_TRUE(no_watch_threads());
}

}  // namespace
}  // namespace kiv::watchdog
