#include "kiv/image_hub/image_hub.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kiv::image_hub {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void submit(const ImageHub& hub, double t, std::string camera = "front") {
  hub.submit_jpeg(std::move(camera), t, 4, 3, Bytes{0xFF, 0xD8, 0x01});
}

std::vector<double> timestamps(const std::vector<ImageData>& frames) {
  std::vector<double> out;
  for (const auto& f : frames) out.push_back(f.timestamp);
  return out;
}

TEST(ImageHub, WindowIsAtLeastATenthOfASecond) {
  for (auto [given, window] : {std::pair{0.0, 0.1}, std::pair{-5.0, 0.1}, std::pair{kNaN, 0.1},
                               std::pair{0.1, 0.1}, std::pair{2.0, 2.0}, std::pair{kInf, kInf}}) {
    EXPECT_EQ(ImageHub(given).window(), window) << given;
  }
  ImageHub hub(0.0);
  submit(hub, 0.0);
  submit(hub, 0.09);
  submit(hub, 0.15);  // cutoff 0.05
  EXPECT_EQ(hub.held_frames(), (std::vector<std::uint64_t>{2, 3}));
}

struct Trim {
  const char* name;
  double window;
  std::vector<double> submitted;
  std::vector<std::uint64_t> held;
  friend void PrintTo(const Trim& t, std::ostream* os) { *os << t.name; }
};

class Trimming : public testing::TestWithParam<Trim> {};

TEST_P(Trimming, KeepsTheFramesInsideTheWindowWhereverTheyStand) {
  ImageHub hub(GetParam().window);
  for (double t : GetParam().submitted) submit(hub, t);
  EXPECT_EQ(hub.held_frames(), GetParam().held);
  EXPECT_EQ(hub.current_sequence(), GetParam().submitted.size());
}

constexpr double kNanosecondsAsSeconds = 1.7e18;

INSTANTIATE_TEST_SUITE_P(
    Cases, Trimming,
    testing::Values(
        Trim{"older_frames_leave", 1.0, {0.0, 0.5, 2.0}, {3}},
        Trim{"cutoff_itself_stays", 1.0, {1.0, 2.0}, {1, 2}},
        Trim{"an_older_frame_leaves_from_behind_a_newer_one", 1.0, {5.0, 0.0, 5.5}, {1, 3}},
        Trim{"frames_out_of_order_stay_while_inside", 1.0, {2.0, 1.0, 3.0, 1.5}, {1, 3, 4}},
        Trim{"a_far_future_frame_holds_only_itself", 0.1, {1.0, kNanosecondsAsSeconds, 1.05, 1.2, 1.35}, {2, 5}},
        Trim{"a_far_future_submission_trims_every_other_frame", 0.1, {1.0, 1.05, kNanosecondsAsSeconds}, {3}},
        Trim{"nan_at_the_front_does_not_hold_the_window", 1.0, {kNaN, 0.0, 0.5, 5.0}, {4}},
        Trim{"nan_frames_are_never_held", 1.0, {0.0, kNaN, 0.5}, {1, 3}},
        Trim{"a_lone_nan_frame_is_outside_the_window", 1.0, {kNaN}, {}},
        Trim{"a_nan_submission_trims_nothing_else", 1.0, {kNaN, 0.0, kNaN}, {2}},
        Trim{"minus_infinity_leaves_with_the_next_submission", 1.0, {-kInf, -kInf, 0.0}, {3}},
        Trim{"infinite_window_never_trims", kInf, {-1e9, 0.0, 1e9, kInf}, {1, 2, 3, 4}}));

// The case of nanoseconds passed as seconds, over many frames: the hub keeps
// the window's frames and the one from the future, nothing more.
TEST(ImageHub, AFarFutureFrameDoesNotKeepTheOthers) {
  ImageHub hub(0.1);
  submit(hub, kNanosecondsAsSeconds, "ns_camera");
  std::vector<double> time_of{0.0, kNanosecondsAsSeconds};  // by sequence number
  for (int i = 0; i < 2000; ++i) {
    const double t = i * 0.04;
    submit(hub, t, i % 2 == 0 ? "wrist" : "top");
    time_of.push_back(t);
  }
  const double cutoff = 1999 * 0.04 - 0.1;
  std::vector<std::uint64_t> in_window;
  for (std::uint64_t n = 1; n < time_of.size(); ++n) {
    if (time_of[n] >= cutoff) in_window.push_back(n);
  }
  EXPECT_EQ(hub.held_frames(), in_window);
  EXPECT_EQ(in_window.size(), 4u);
}

// A frame is held while no submission since its own (itself included) has a
// cutoff beyond its timestamp; a NaN frame never is.
TEST(ImageHub, HoldsWhatAModelOfTheWindowHolds) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  ImageHub hub(0.3);
  std::vector<double> time_of{0.0};  // by sequence number
  double clock = 0.0;
  for (int i = 0; i < 3000; ++i) {
    clock += 0.01;
    const int kind = static_cast<int>(random() % 100);
    const double t = kind == 0 ? kNaN : kind == 1 ? kNanosecondsAsSeconds + i : clock + jitter(random);
    submit(hub, t);
    time_of.push_back(t);
    if (i % 97 != 0) continue;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 1; n < time_of.size(); ++n) {
      bool held = !std::isnan(time_of[n]);
      for (std::uint64_t m = n; held && m < time_of.size(); ++m) held = !(time_of[n] < time_of[m] - 0.3);
      if (held) expected.push_back(n);
    }
    ASSERT_EQ(hub.held_frames(), expected) << "after submission " << i;
  }
}

TEST(ImageHub, EmptyDataIsIgnored) {
  ImageHub hub(1.0);
  hub.submit_jpeg("front", 1.0, 4, 3, Bytes{});
  EXPECT_EQ(hub.current_sequence(), 0u);
  EXPECT_FALSE(hub.latest_for("front"));
  EXPECT_TRUE(hub.held_frames().empty());
}

struct Latest {
  const char* name;
  std::vector<double> submitted;
  std::size_t latest;  // index into submitted
  friend void PrintTo(const Latest& l, std::ostream* os) { *os << l.name; }
};

class LatestFrame : public testing::TestWithParam<Latest> {};

TEST_P(LatestFrame, IsTheNewestByTimestamp) {
  ImageHub hub(kInf);
  const auto& submitted = GetParam().submitted;
  for (std::size_t i = 0; i < submitted.size(); ++i)
    hub.submit_jpeg("cam", submitted[i], static_cast<std::uint32_t>(i), 1, Bytes{1});
  auto latest = hub.latest_for("cam");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->width, GetParam().latest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatestFrame,
    testing::Values(Latest{"older_frame_does_not_replace", {10.0, 5.0}, 0},
                    Latest{"equal_timestamp_replaces", {10.0, 10.0}, 1},
                    Latest{"newer_replaces", {1.0, 2.0, 3.0}, 2},
                    Latest{"nan_never_replaces", {1.0, kNaN}, 0},
                    Latest{"stored_nan_is_never_replaced", {kNaN, 5.0}, 0}));

TEST(ImageHub, LatestPerCameraAndSharedBetweenCopies) {
  ImageHub hub(1.0);
  ImageHub copy = hub;
  hub.submit_jpeg("left", 1.0, 640, 480, Bytes{1, 2, 3});
  copy.submit_jpeg("right", 2.0, 320, 240, Bytes{4});
  hub.submit_jpeg("left", 9.0, 641, 481, Bytes{5, 6});  // trims the others from the window
  EXPECT_EQ(copy.current_sequence(), 3u);
  EXPECT_FALSE(hub.latest_for("middle"));
  auto left = copy.latest_for("left");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->camera_name, "left");
  EXPECT_EQ(left->timestamp, 9.0);
  EXPECT_EQ(left->width, 641u);
  EXPECT_EQ(left->height, 481u);
  EXPECT_EQ(left->data, (Bytes{5, 6}));
  std::set<std::string> cameras;
  for (const auto& f : hub.latest_all()) cameras.insert(f.camera_name);
  EXPECT_EQ(cameras, (std::set<std::string>{"left", "right"}));
}

TEST(ImageHub, FramesAfterUntilFiltersByNumberAndTime) {
  ImageHub hub(kInf);
  for (double t : {3.0, 1.0, kNaN, 2.0, 5.0}) submit(hub, t);
  auto seqs = [&](std::uint64_t after, double until) {
    std::vector<std::uint64_t> out;
    for (const auto& f : hub.frames_after_until(after, until)) out.push_back(f.sequence);
    return out;
  };
  EXPECT_EQ(seqs(0, 2.0), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(seqs(2, 3.0), (std::vector<std::uint64_t>{1 + 3}));
  EXPECT_EQ(seqs(0, kInf), (std::vector<std::uint64_t>{1, 2, 4, 5}));
  EXPECT_EQ(seqs(0, kNaN), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(hub.held_frames(), (std::vector<std::uint64_t>{1, 2, 4, 5}));  // nothing leaves by being read
}

// One step of a collection scenario: submit a frame at t, or take up to t.
struct Submit {
  double t;
};
struct Take {
  double until;
  std::vector<double> expected;
};
using Step = std::variant<Submit, Take>;

struct Scenario {
  const char* name;
  double window;
  std::uint64_t cursor;
  std::vector<Step> steps;
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

class Taking : public testing::TestWithParam<Scenario> {};

TEST_P(Taking, EachHeldFrameOnceByTheFirstCollectionThatReachesIt) {
  ImageHub hub(GetParam().window);
  ImageHubCursor cursor(GetParam().cursor);
  std::size_t step = 0;
  for (const Step& s : GetParam().steps) {
    ++step;
    if (auto* sub = std::get_if<Submit>(&s)) {
      submit(hub, sub->t);
    } else {
      const Take& take = std::get<Take>(s);
      EXPECT_EQ(timestamps(hub.take_frames(cursor, take.until)), take.expected) << "step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Taking,
    testing::Values(
        Scenario{"earlier_frame_submitted_later_is_not_skipped", kInf, 0,
                 {Submit{3.0}, Submit{1.2}, Take{1.5, {1.2}}, Take{2.9, {}}, Take{3.0, {3.0}}, Take{kInf, {}}}},
        Scenario{"frames_taken_together_keep_submission_order", kInf, 0,
                 {Submit{0.9}, Submit{1.0}, Take{1.0, {0.9, 1.0}}, Take{1.1, {}}}},
        Scenario{"a_later_frame_waits_for_its_time", kInf, 0,
                 {Submit{2.0}, Take{1.5, {}}, Take{1.9, {}}, Take{2.0, {2.0}}}},
        Scenario{"out_of_order_frames_each_once", kInf, 0,
                 {Submit{5.0}, Submit{1.0}, Submit{3.0}, Submit{2.0}, Take{2.5, {1.0, 2.0}},
                  Submit{0.5}, Take{4.0, {3.0, 0.5}}, Take{kInf, {5.0}}, Take{kInf, {}}}},
        Scenario{"frames_up_to_the_cursor_are_never_taken", kInf, 5,
                 {Submit{1}, Submit{2}, Submit{3}, Submit{4}, Submit{5}, Submit{6}, Submit{7},
                  Take{kInf, {6, 7}}, Take{kInf, {}}}},
        Scenario{"a_cursor_beyond_the_counter_holds_for_later_frames", kInf, 2,
                 {Submit{1}, Take{kInf, {}}, Submit{2}, Submit{3}, Take{kInf, {3}}}},
        Scenario{"trimmed_frames_are_not_taken", 1.0, 0,
                 {Submit{0.0}, Submit{0.5}, Take{0.2, {0.0}}, Submit{5.0}, Take{kInf, {5.0}}}},
        Scenario{"nan_frames_are_never_taken", kInf, 0,
                 {Submit{1.0}, Submit{kNaN}, Submit{2.0}, Take{kInf, {1.0, 2.0}}, Take{kNaN, {}}}}));

TEST(Taking, AgreesWithAModelOverRandomSubmissionsAndTrims) {
  std::mt19937 random(42);
  std::uniform_real_distribution<double> time(0.0, 20.0);
  ImageHub hub(3.0);
  ImageHubCursor cursor;
  std::set<std::uint64_t> taken;
  std::vector<double> time_of{0.0};  // by sequence number
  for (int round = 0; round < 3000; ++round) {
    if (random() % 3 != 0) {
      const double t = random() % 50 == 0 ? kNaN : time(random);
      submit(hub, t);
      time_of.push_back(t);
      continue;
    }
    const double until = time(random);
    std::vector<double> expected;
    for (std::uint64_t n : hub.held_frames()) {
      if (!taken.contains(n) && until >= time_of[n]) {
        expected.push_back(time_of[n]);
        taken.insert(n);
      }
    }
    ASSERT_EQ(timestamps(hub.take_frames(cursor, until)), expected) << "round " << round;
    for (std::uint64_t n = 1; n < time_of.size(); ++n) ASSERT_EQ(cursor.taken(n), taken.contains(n) || n <= cursor.floor());
  }
  // The cursor forgets what the hub no longer holds.
  EXPECT_GT(cursor.floor(), 0u);
}

TEST(Taking, ConcurrentSubmissionsAreEachTakenOnceInOrder) {
  ImageHub hub(kInf);
  constexpr std::uint64_t kFrames = 3000;
  std::thread camera([&] {
    for (std::uint64_t i = 1; i <= kFrames; ++i) submit(hub, static_cast<double>(i));
  });
  ImageHubCursor cursor;
  std::vector<double> seen;
  while (seen.size() < kFrames) {
    for (const auto& f : hub.take_frames(cursor, kInf)) seen.push_back(f.timestamp);
  }
  camera.join();
  EXPECT_TRUE(hub.take_frames(cursor, kInf).empty());
  for (std::uint64_t i = 0; i < kFrames; ++i) ASSERT_EQ(seen[i], static_cast<double>(i + 1));
  EXPECT_EQ(cursor.floor(), kFrames);
}

}  // namespace
}  // namespace kiv::image_hub
