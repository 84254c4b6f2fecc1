#include "kiv/metric_bus/metric_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kiv::metric_bus {
namespace {

using History = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> range(int from, int to) {  // from..to inclusive, either direction
  std::vector<double> v;
  for (int i = from;; i += from <= to ? 1 : -1) {
    v.push_back(i);
    if (i == to) break;
  }
  return v;
}

struct SeriesCase {
  std::vector<double> pushes;
  double latest, mean, max;  // NaN where NaN is expected
};

class GuardSeries : public testing::TestWithParam<SeriesCase> {};

void expect_same(double got, double want) {
  if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
  else EXPECT_EQ(got, want);
}

TEST_P(GuardSeries, QueriesCoverTheLast64Values) {
  MetricBus bus;
  for (double v : GetParam().pushes) bus.push("g", v);
  expect_same(*bus.latest("g"), GetParam().latest);
  expect_same(*bus.mean("g"), GetParam().mean);
  expect_same(*bus.max("g"), GetParam().max);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardSeries,
    testing::Values(SeriesCase{{1.0, 2.0, 6.0}, 6.0, 3.0, 6.0},
                    SeriesCase{range(1, 70), 70.0, 38.5, 70.0},   // mean of 7..70
                    SeriesCase{range(70, 1), 1.0, 32.5, 64.0},    // 70..65 have left
                    SeriesCase{range(1, 65), 65.0, 33.5, 65.0},   // 2..65 kept
                    SeriesCase{{1.0, kNaN, 3.0}, 3.0, kNaN, 3.0}, // max skips NaN
                    SeriesCase{{kNaN, kNaN}, kNaN, kNaN, -kInf},
                    SeriesCase{{-kInf}, -kInf, -kInf, -kInf},
                    SeriesCase{{-2.0, -1.0}, -1.0, -1.5, -1.0}));

TEST(MetricBus, UnknownNamesGiveNothingAndCreateNothing) {
  MetricBus bus;
  bus.push_stage("policy", 1.0);  // a stage is not a guard
  EXPECT_FALSE(bus.latest("policy"));
  EXPECT_FALSE(bus.mean("x"));
  EXPECT_FALSE(bus.max("x"));
  EXPECT_TRUE(bus.guard_names().empty());
  EXPECT_TRUE(bus.all_latest().empty());
  const MetricSnapshot snap = bus.snapshot();
  EXPECT_EQ(snap.stages.at("policy"), 1.0);
  EXPECT_TRUE(snap.layers.empty());
  EXPECT_TRUE(snap.guards.empty());
}

TEST(MetricBus, PushAndPushGuardShareTheGuardSeries) {
  MetricBus bus;
  bus.push("g", 1.0);
  bus.push_guard("g", 0, 2.0);
  EXPECT_EQ(*bus.latest("g"), 2.0);
  EXPECT_EQ(*bus.mean("g"), 1.5);
  bus.commit_cycle();
  EXPECT_EQ(bus.layer_history(0), (History{2.0}));  // only push_guard adds to a layer
  EXPECT_EQ(bus.guard_names(), std::vector<std::string>{"g"});
}

TEST(MetricBus, CommitTurnsLayerSumsIntoHistory) {
  MetricBus bus;
  bus.commit_cycle();  // nothing known yet: nothing appended
  EXPECT_TRUE(bus.layer_history(1).empty());
  bus.push_guard("a", 1, 2.0);
  bus.push_guard("b", 1, 3.0);
  bus.push_guard("c", 255, 0.5);
  EXPECT_TRUE(bus.snapshot().layers.empty());  // uncommitted sums are not shown
  bus.commit_cycle();
  bus.commit_cycle();  // a known layer gets 0.0 from every later commit
  EXPECT_EQ(bus.layer_history(1), (History{5.0, 0.0}));
  EXPECT_EQ(bus.layer_history(255), (History{0.5, 0.0}));
  bus.push_guard("a", 1, 4.0);
  bus.commit_cycle();
  const MetricSnapshot snap = bus.snapshot();
  EXPECT_EQ(snap.layers.size(), 2u);
  EXPECT_EQ(snap.layers.at(1), 4.0);
  EXPECT_EQ(snap.layers.at(255), 0.0);
  EXPECT_EQ(snap.guards.at("a"), 4.0);  // latest, not the mean

  for (int i = 0; i < 70; ++i) bus.commit_cycle();
  EXPECT_EQ(bus.layer_history(1).size(), kHistoryCapacity);
}

TEST(MetricBus, ClearReturnsToANewStore) {
  MetricBus bus;
  bus.push_guard("g", 2, 1.0);
  bus.push_stage("total", 3.0);
  bus.commit_cycle();
  bus.push_guard("g", 2, 1.0);  // pending sum is dropped too
  bus.clear();
  bus.commit_cycle();
  EXPECT_TRUE(bus.layer_history(2).empty());
  EXPECT_FALSE(bus.latest("g"));
  const MetricSnapshot snap = bus.snapshot();
  EXPECT_TRUE(snap.stages.empty() && snap.layers.empty() && snap.guards.empty());
  bus.push("", 1.0);  // the empty name is a name like any other
  EXPECT_EQ(bus.all_latest().at(""), 1.0);
}

// Guard pushes from several threads race commits, snapshots and queries; run
// under ThreadSanitizer by `make sanitize`. No pushed value may be lost by a
// commit: the committed sums add up to everything pushed.
TEST(MetricBus, PushesRacingCommitsLoseNothing) {
  MetricBus bus;
  constexpr int kThreads = 3, kPushes = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&, t] {
      const std::string name = "guard" + std::to_string(t);
      for (int i = 0; i < kPushes; ++i) {
        bus.push_guard(name, 0, 1.0);
        bus.push_stage("total", 1.0);
      }
    });
  double committed = 0.0;
  std::thread committer([&] {
    while (!stop.load()) {
      bus.commit_cycle();
      (void)bus.snapshot();
      const auto history = bus.layer_history(0);
      if (!history.empty()) committed += history.back();
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      for (const auto& name : bus.guard_names()) {
        EXPECT_EQ(*bus.latest(name), 1.0);
        EXPECT_EQ(*bus.max(name), 1.0);
      }
      (void)bus.all_latest();
    }
  });
  for (auto& p : pushers) p.join();
  stop.store(true);
  committer.join();
  reader.join();
  bus.commit_cycle();
  committed += bus.layer_history(0).back();
  EXPECT_EQ(committed, double{kThreads * kPushes});
  EXPECT_EQ(bus.guard_names().size(), std::size_t{kThreads});
}

}  // namespace
}  // namespace kiv::metric_bus
