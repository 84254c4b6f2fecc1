#include "kiv/risk_controller/risk_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kiv::risk_controller {
namespace {

// One outcome per character: 'c' clamped, 'r' rejected, 'b' both, '.' neither.
void record_all(RiskController& controller, const std::string& outcomes) {
  for (char o : outcomes) controller.record(o == 'c' || o == 'b', o == 'r' || o == 'b');
}

struct LevelCase {
  std::uint32_t window, clamp_threshold, reject_threshold;
  std::string outcomes;
  std::uint8_t level;
  std::uint32_t window_size, clamp_count, reject_count;
};

class RiskLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(RiskLevels, FollowTheWindowCounts) {
  const auto& c = GetParam();
  RiskController controller(c.window, c.clamp_threshold, c.reject_threshold);
  record_all(controller, c.outcomes);
  EXPECT_EQ(controller.risk_level(), c.level);
  const RiskStats stats = controller.stats();
  EXPECT_EQ(stats.window_size, c.window_size);
  EXPECT_EQ(stats.clamp_count, c.clamp_count);
  EXPECT_EQ(stats.reject_count, c.reject_count);
  EXPECT_EQ(stats.clamp_threshold, c.clamp_threshold);
  EXPECT_EQ(stats.reject_threshold, c.reject_threshold);
  EXPECT_EQ(stats.risk_level, c.level);
  EXPECT_FALSE(stats.is_emergency);
}

constexpr std::uint32_t kMax = 0xFFFFFFFFu;
INSTANTIATE_TEST_SUITE_P(
    Cases, RiskLevels,
    testing::Values(
        LevelCase{10, 3, 2, "", 0, 0, 0, 0},
        LevelCase{10, 3, 2, "r", 0, 1, 0, 1},
        LevelCase{10, 3, 2, "rr", 1, 2, 0, 2},
        LevelCase{10, 3, 2, "rrrrr", 1, 5, 0, 5},
        LevelCase{10, 3, 2, "rrrrrr", 2, 6, 0, 6},
        LevelCase{10, 3, 2, "cc", 0, 2, 2, 0},
        LevelCase{10, 3, 2, "ccc", 1, 3, 3, 0},
        LevelCase{10, 3, 2, "cccccccccccc", 1, 10, 10, 0},  // clamps alone never reach 2
        LevelCase{3, 1, 100, "c...", 0, 3, 0, 0},             // the clamp slid out
        LevelCase{3, 1, 100, "c..", 1, 3, 1, 0},
        LevelCase{100, 5, 5, "....", 0, 4, 0, 0},             // current filling, not 100
        LevelCase{10, 1, 0, "", 2, 0, 0, 0},                  // a zero threshold is reached by 0
        LevelCase{10, 0, 1, "", 1, 0, 0, 0},
        LevelCase{0, 1, 1, "c", 1, 1, 1, 0},                  // a window of 0 keeps the newest
        LevelCase{0, 1, 1, "c.", 0, 1, 0, 0},
        LevelCase{0, 1, 1, "..r", 1, 1, 0, 1},
        LevelCase{1, 1, 1, "bb", 1, 1, 1, 1},
        // 3 x threshold is computed without wrap-around.
        LevelCase{10, 100, kMax, "rrrrrrrrrr", 0, 10, 0, 10},
        LevelCase{10, 100, 1431655766u, "rrrrrrrrrr", 0, 10, 0, 10},
        LevelCase{10, 100, 1431655765u, "rrrrrrrrrr", 0, 10, 0, 10}));

TEST(RiskController, EmergencyIsLatchedAndOverridesTheWindows) {
  RiskController controller(10, 3, 2);
  controller.trigger_emergency();
  controller.trigger_emergency();
  EXPECT_TRUE(controller.is_emergency());
  EXPECT_EQ(controller.risk_level(), risk_level::kEmergency);
  record_all(controller, "rrr");  // recording goes on while the flag is set
  RiskStats stats = controller.stats();
  EXPECT_EQ(stats.risk_level, risk_level::kEmergency);
  EXPECT_TRUE(stats.is_emergency);
  EXPECT_EQ(stats.reject_count, 3u);
  controller.clear_emergency();
  EXPECT_FALSE(controller.is_emergency());
  EXPECT_EQ(controller.risk_level(), risk_level::kElevated);
}

// Records from several threads race level and stats queries; run under
// ThreadSanitizer by `make sanitize`.
TEST(RiskController, RecordsRacingQueriesKeepTheWindowsBounded) {
  constexpr std::uint32_t kWindow = 50;
  RiskController controller(kWindow, 10, 10);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) controller.record(true, true);
    });
  std::thread reader([&] {
    while (!stop.load()) {
      const RiskStats stats = controller.stats();
      EXPECT_LE(stats.window_size, kWindow);
      EXPECT_LE(stats.clamp_count, kWindow);
      EXPECT_LE(stats.reject_count, kWindow);
      EXPECT_LE(controller.risk_level(), risk_level::kEmergency);
    }
  });
  std::thread flagger([&] {
    while (!stop.load()) {
      controller.trigger_emergency();
      controller.clear_emergency();
    }
  });
  for (auto& w : writers) w.join();
  stop.store(true);
  reader.join();
  flagger.join();
  const RiskStats stats = controller.stats();
  EXPECT_EQ(stats.window_size, kWindow);
  EXPECT_EQ(stats.clamp_count, kWindow);
  EXPECT_EQ(stats.reject_count, kWindow);
  EXPECT_EQ(stats.risk_level, risk_level::kCritical);
}

}  // namespace
}  // namespace kiv::risk_controller
