#include "kiv/recorder/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/fault.h"
#include "kiv/common/log.h"
#include "kiv/common/strings.h"
#include "../src/recording_files.h"
#include "../src/worker.h"
#include "kiv/testing/fork.h"
#include "mcap_test_reader.h"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using cycle_record::encode_cycle;
using cycle_record::encode_image;
using log::Level;

// A record's message, as the recorder's cycle channel holds it.
Bytes message_of(const cycle_record::CycleRecordData& record) { return encode_cycle(record)->message; }

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Line {
  Level level;
  std::string target, message;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << int(l.level) << ' ' << l.target << ": " << l.message;
  }
};

// Captures the log and gives every test its own directory.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv_recorder_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log::install(
        [this](const log::Record& r) {
          std::lock_guard lock(mutex_);
          lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
        },
        Level::Debug);
  }
  void TearDown() override {
    // Workers of recorders the test let go finish their files before the
    // next test captures the log (and before the directory goes).
    EXPECT_TRUE(Recorder::stop_all_and_wait(20s));
    log::reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(const Line& line) {
    auto seen = lines();
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  }
  bool worker_stopped() {
    auto seen = lines();
    return std::ranges::any_of(seen, [](const Line& l) {
      return l.message == "McapWriter worker stopped" || l.message.starts_with("McapWriter worker failed");
    });
  }
  static Bytes contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static CycleRecordData record(std::uint64_t cycle_id, double obs_timestamp) {
    CycleRecordData r;
    r.cycle_id = cycle_id;
    r.obs_timestamp = obs_timestamp;
    return r;
  }

  // The worker on its own, fed a Start with `options`, cycles (ids from 0)
  // at the given log times and a Stop, all queued before it runs.
  static Result<void> record_directly(const std::filesystem::path& path, const RecordingOptions& options,
                                      const std::vector<double>& times, std::shared_ptr<FrameSource> source = {}) {
    auto [tx, rx] = make_queue<WorkItem>(times.size() + 2);
    FrameSourceSlot frames;
    frames.set(std::move(source));
    EXPECT_EQ(tx.try_send(StartItem{path.string(), options}), SendStatus::Sent);
    for (std::uint64_t i = 0; i < times.size(); ++i)
      EXPECT_EQ(tx.try_send(CycleItem{*encode_cycle(record(i, times[i])), i}), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(StopItem{times.size(), std::numeric_limits<double>::infinity()}), SendStatus::Sent);
    return run_worker(rx, frames);
  }
  // The names of the files in the test's directory, in order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }
  static std::vector<std::uint64_t> log_times(const mcap::testing::ReadFile& file) {
    std::vector<std::uint64_t> times;
    for (const auto& m : file.messages) times.push_back(m.log_time);
    return times;
  }

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// The poll period follows the loop: half the interval between cycles, within
// 1 and 5 ms, measured between the looks that took cycles.
struct PollCase {
  const char* name;
  std::chrono::microseconds look_every;  // how often a look finds cycles
  std::size_t cycles_per_look;
  std::chrono::microseconds period;
};

class PollPeriodTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollPeriodTest, IsHalfTheIntervalBetweenCyclesWithinItsBounds) {
  const PollCase& c = GetParam();
  PollPeriod poll;
  EXPECT_EQ(poll.period(), kFastestPoll) << "before the rate is known, the fastest";
  auto now = PollPeriod::Clock::now();
  for (int i = 0; i < 200; ++i, now += c.look_every) poll.received(c.cycles_per_look, now);
  const double period_us = std::chrono::duration<double, std::micro>(poll.period()).count();
  EXPECT_NEAR(period_us, static_cast<double>(c.period.count()), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PollPeriodTest,
    ::testing::Values(PollCase{"hz100", 10ms, 1, 5ms}, PollCase{"hz50", 20ms, 1, 5ms},
                      PollCase{"hz150", 6667us, 1, 3333us}, PollCase{"hz500", 2ms, 1, 1ms},
                      PollCase{"khz1", 1ms, 1, 1ms}, PollCase{"khz1_in_fours", 4ms, 4, 1ms},
                      PollCase{"hz250_in_twos", 8ms, 2, 2ms}),
    [](const ::testing::TestParamInfo<PollCase>& row) { return row.param.name; });

TEST(PollPeriod, FollowsAChangeOfRateAndIgnoresTheTimeAsleep) {
  PollPeriod poll;
  auto now = PollPeriod::Clock::now();
  for (int i = 0; i < 100; ++i, now += 10ms) poll.received(1, now);
  EXPECT_EQ(poll.period(), kSlowestPoll);
  for (int i = 0; i < 100; ++i, now += 1ms) poll.received(1, now);
  EXPECT_EQ(poll.period(), kFastestPoll) << "the loop sped up";
  poll.restart();
  now += 10s;  // asleep: no interval between cycles
  poll.received(1, now);
  EXPECT_EQ(poll.period(), kFastestPoll);
  poll.received(1, now + 1ms);
  EXPECT_EQ(poll.period(), kFastestPoll);
}

TEST(Nanoseconds, TruncatesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double seconds;
    std::uint64_t ns;
  } cases[] = {
      {0.0, 0},
      {1.5, 1'500'000'000},
      {1'700'000'000.5, 1'700'000'000'500'000'000},
      {1'700'000'000.25, 1'700'000'000'249'999'872},  // the product is rounded to a double first
      {1e-10, 0},  // a tenth of a nanosecond truncates to nothing
      {2.9999999999e-9, 2},
      {-0.0, 0},
      {-1.0, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {18446744073.709551616, kMax},  // exactly 2^64 ns after rounding to double
      {1e300, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nanoseconds(c.seconds), c.ns) << c.seconds;
}

TEST(SeriesFilePath, IsTheStemIndexAndSuffixBesideThePath) {
  const struct {
    const char* path;
    std::uint64_t index;
    const char* file;
  } cases[] = {
      {"runs/day.mcap", 0, "runs/day_0000.mcap"},
      {"runs/day.mcap", 1, "runs/day_0001.mcap"},
      {"day.mcap", 9999, "day_9999.mcap"},
      {"/data/day.mcap", 12345, "/data/day_12345.mcap"},  // past four digits, as wide as it takes
      {"/data/v1.2/day", 7, "/data/v1.2/day_0007"},
      {"day.tar.mcap", 3, "day.tar_0003.mcap"},
      {".hidden", 2, ".hidden_0002"},
  };
  for (const auto& c : cases) EXPECT_EQ(series_file_path(c.path, c.index), c.file) << c.path;
}

TEST(RecordingOptions, ValuesThatAreNotPositiveOrAKeepWithoutASplitAreRefusedByName) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const struct {
    RecordingOptions options;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, nullptr},
      {{.split_seconds = 0.001, .split_bytes = 1, .keep_files = 1, .chunk_seconds = 1e-6}, nullptr},
      {{.split_bytes = 10, .keep_files = 3}, nullptr},
      {{.chunk_seconds = 2.5}, nullptr},
      {{.split_seconds = 0.0}, "split_seconds must be a positive, finite number of seconds, not 0"},
      {{.split_seconds = -1.5}, "split_seconds must be a positive, finite number of seconds, not -1.5"},
      {{.split_seconds = nan}, "split_seconds must be a positive, finite number of seconds, not NaN"},
      {{.split_seconds = inf}, "split_seconds must be a positive, finite number of seconds, not inf"},
      {{.split_bytes = 0}, "split_bytes must be a positive number of bytes, not 0"},
      {{.split_bytes = -7}, "split_bytes must be a positive number of bytes, not -7"},
      {{.split_seconds = 1.0, .keep_files = 0}, "keep_files must be a positive number of files, not 0"},
      {{.keep_files = 3}, "keep_files needs split_seconds or split_bytes"},
      {{.keep_files = 3, .chunk_seconds = 1.0}, "keep_files needs split_seconds or split_bytes"},
      {{.chunk_seconds = 0.0}, "chunk_seconds must be a positive, finite number of seconds, not 0"},
      {{.chunk_seconds = -inf}, "chunk_seconds must be a positive, finite number of seconds, not -inf"},
  };
  for (const auto& c : cases) {
    auto checked = check_options(c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// A chunk closes before a cycle logged its span after the chunk's first, and
// once it has been open its span by the worker's clock, counted from the
// look before its first cycle that found the queue empty (or the previous
// chunk's close, if later).
TEST(ChunkSpan, ClosesBySpanOfLogTimeAndByAgeOnTheWorkersClock) {
  auto now = ChunkSpan::Clock::now();
  ChunkSpan chunk(0.5, now);
  EXPECT_FALSE(chunk.open());
  EXPECT_FALSE(chunk.close_before(0, now));
  chunk.found_empty(now + 10ms);
  chunk.wrote(1'000'000'000);
  ASSERT_TRUE(chunk.open());
  EXPECT_EQ(chunk.due_at(), now + 10ms + 500ms);
  chunk.wrote(1'200'000'000);  // a later cycle changes neither the first time nor the age
  EXPECT_FALSE(chunk.close_before(1'499'999'999, now + 20ms));
  EXPECT_TRUE(chunk.close_before(1'500'000'000, now + 20ms)) << "the span of log time reached";
  EXPECT_FALSE(chunk.close_before(900'000'000, now + 20ms)) << "a time before the first is no span";
  EXPECT_FALSE(chunk.due(now + 509ms));
  EXPECT_TRUE(chunk.due(now + 510ms));
  EXPECT_TRUE(chunk.close_before(1'000'000'000, now + 510ms)) << "the log time stalled: the age closes it";
  chunk.closed(now + 600ms);
  EXPECT_FALSE(chunk.open());
  EXPECT_FALSE(chunk.due(now + 10s));
  chunk.wrote(5'000'000'000);  // the last empty look came before the close
  EXPECT_EQ(chunk.due_at(), now + 600ms + 500ms);
}

TEST_F(RecorderTest, RecordsCyclesInOrderOneChunkEachAndCompletesAtStop) {
  const auto path = dir_ / "run.mcap";
  std::uint64_t stop_sequence = 0;
  {
    Recorder recorder;
    EXPECT_EQ(recorder.write_cycle(record(1, 1.0)).error().message, "McapWriter not started");
    EXPECT_EQ(recorder.current_sequence(), 0u);
    ASSERT_TRUE(recorder.start(path.string()));
    ASSERT_TRUE(recorder.start(path.string()));  // already recording there: nothing to do
    const auto other = recorder.start((dir_ / "other.mcap").string());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "McapWriter is recording to \"" + path.string() + "\": start(\"" +
                                         (dir_ / "other.mcap").string() + "\") needs a McapWriter of its own");
    for (std::uint64_t i = 0; i < 4; ++i) {
      // The last two share a timestamp: both are written, in queue order.
      auto seq = recorder.write_cycle(record(100 + i, i < 3 ? 10.0 + 0.5 * static_cast<double>(i) : 11.0));
      ASSERT_TRUE(seq);
      EXPECT_EQ(*seq, i);
    }
    recorder.stop();
    stop_sequence = recorder.current_sequence();
    EXPECT_EQ(recorder.write_cycle(record(9, 1.0)).error().message, "McapWriter not started");
  }
  EXPECT_EQ(stop_sequence, 5u);
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ignored.mcap"));

  const auto file = mcap::testing::read_file(contents(path));
  EXPECT_EQ(file.profile, "kiv");
  EXPECT_EQ(file.library, "kiv-loopback-writer/1.0");
  ASSERT_EQ(file.schemas.size(), 1u);
  EXPECT_EQ(file.schemas.begin()->second, (mcap::testing::ReadSchema{"kiv.Cycle", "application/msgpack", {}}));
  ASSERT_EQ(file.channels.size(), 1u);
  EXPECT_EQ(file.channels.begin()->second.topic, "/kiv/cycle");
  EXPECT_EQ(file.channels.begin()->second.message_encoding, "application/msgpack");
  EXPECT_TRUE(file.channels.begin()->second.metadata.empty());
  EXPECT_TRUE(file.metadata.empty()) << "an unsplit recording carries no series record";
  EXPECT_EQ(file.messages_per_chunk, (std::vector<std::size_t>{1, 1, 1, 1}));
  const std::uint64_t times[] = {10'000'000'000, 10'500'000'000, 11'000'000'000, 11'000'000'000};
  ASSERT_EQ(file.messages.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(file.messages[i].sequence, i);
    EXPECT_EQ(file.messages[i].log_time, times[i]);
    EXPECT_EQ(file.messages[i].publish_time, times[i]);
    auto expected = message_of(record(100 + i, i < 3 ? 10.0 + 0.5 * i : 11.0));
    EXPECT_EQ(file.messages[i].data, expected);
  }
  EXPECT_TRUE(logged({Level::Info, "mcap_writer", "McapWriter: starting file \"" + path.string() + "\""}));
  EXPECT_TRUE(logged({Level::Info, "mcap_writer", "McapWriter worker stopped"}));
}

// A series: a file begins with the first cycle split_seconds of log time or
// more after the current file's first (a cycle logged earlier than that first
// stays); every file is complete, with its own schema and channel and its
// series record, and the sequence numbers go on across the files.
TEST_F(RecorderTest, ASeriesSplitsByLogTimeIntoCompleteFiles) {
  const std::vector<double> times = {0.0, 0.5, 0.999, 1.0, 1.2, 2.5, 2.6, 1.5, 3.9};
  ASSERT_TRUE(record_directly(dir_ / "day.mcap", {.split_seconds = 1.0}, times));
  ASSERT_EQ(files(), (std::vector<std::string>{"day_0000.mcap", "day_0001.mcap", "day_0002.mcap", "day_0003.mcap"}));
  const std::vector<std::vector<std::uint64_t>> expected_times = {
      {0, 500'000'000, 999'000'000}, {1'000'000'000, 1'200'000'000}, {2'500'000'000, 2'600'000'000, 1'500'000'000},
      {3'900'000'000}};
  std::uint32_t sequence = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    const auto name = series_file_path((dir_ / "day.mcap").string(), index);
    const auto file = mcap::testing::read_file(contents(name));
    EXPECT_TRUE(file.complete);
    EXPECT_EQ(file.metadata, (std::vector<mcap::testing::ReadMetadata>{
                                 {"kiv.series", {{"series", "day.mcap"}, {"index", std::to_string(index)},
                                                 {"split_seconds", "1"}}}}));
    EXPECT_EQ(file.schemas.size(), 1u);
    EXPECT_EQ(file.channels.size(), 1u);
    EXPECT_EQ(log_times(file), expected_times[index]);
    for (const auto& m : file.messages) EXPECT_EQ(m.sequence, sequence++);
    EXPECT_TRUE(logged({Level::Info, "mcap_writer", "McapWriter: starting file " + in_quotes(name)}));
  }
  EXPECT_EQ(sequence, times.size());
  std::size_t switches = 0;
  for (const Line& l : lines())
    switches += l.level == Level::Debug && l.message.starts_with("McapWriter: completed file ") &&
                l.message.find(" and began the next in ") != std::string::npos && l.message.ends_with(" ms");
  EXPECT_EQ(switches, 3u);
}

// By size: a file that has reached split_bytes (its waiting chunk counted)
// takes no further cycle; a file always takes at least one.
TEST_F(RecorderTest, ASeriesSplitsBySizeOnceAFileHasReachedIt) {
  ASSERT_TRUE(record_directly(dir_ / "one.mcap", {.split_bytes = 1}, {1.0, 2.0, 3.0}));
  ASSERT_TRUE(record_directly(dir_ / "all.mcap", {.split_bytes = 1'000'000'000}, {1.0, 2.0, 3.0}));
  EXPECT_EQ(files(), (std::vector<std::string>{"all_0000.mcap", "one_0000.mcap", "one_0001.mcap", "one_0002.mcap"}));
  for (int i = 0; i < 3; ++i) {
    const auto file = mcap::testing::read_file(contents(dir_ / files()[1 + i]));
    EXPECT_EQ(file.messages.size(), 1u);
    EXPECT_EQ(file.metadata.at(0).metadata,
              (mcap::Metadata{{"series", "one.mcap"}, {"index", std::to_string(i)}, {"split_bytes", "1"}}));
  }
  EXPECT_EQ(mcap::testing::read_file(contents(dir_ / "all_0000.mcap")).messages.size(), 3u);
}

// Looks at the directory whenever a cycle asks for frames: after a split,
// the next file exists before its first cycle is written.
struct DirectoryWatch final : FrameSource {
  std::filesystem::path dir;
  std::vector<std::vector<std::string>> seen;  // the files present, per cycle
  std::function<void(std::size_t)> on_cycle;
  std::vector<ImageData> drain_images_until(double until) override {
    if (std::isinf(until)) return {};  // the stop
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    seen.push_back(std::move(names));
    if (on_cycle) on_cycle(seen.size() - 1);
    return {};
  }
};

// keep_files: once a file is completed, the oldest completed files beyond the
// count are deleted, before the next file is made, so that no more than
// keep_files + 1 files exist at any moment; the file being written is never
// among them. A file already gone (moved away) is passed over without a word.
TEST_F(RecorderTest, KeepFilesDeletesTheOldestCompletedFiles) {
  auto watch = std::make_shared<DirectoryWatch>();
  watch->dir = dir_;
  watch->on_cycle = [&](std::size_t cycle) {
    if (cycle == 1) std::filesystem::rename(dir_ / "day_0000.mcap", dir_ / "moved.mcap");
  };
  ASSERT_TRUE(record_directly(dir_ / "day.mcap", {.split_seconds = 1.0, .keep_files = 2},
                              {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}, watch));
  const std::vector<std::vector<std::string>> expected = {
      {"day_0000.mcap"},
      {"day_0000.mcap", "day_0001.mcap"},
      {"day_0001.mcap", "day_0002.mcap", "moved.mcap"},
      {"day_0001.mcap", "day_0002.mcap", "day_0003.mcap", "moved.mcap"},
      {"day_0002.mcap", "day_0003.mcap", "day_0004.mcap", "moved.mcap"},
      {"day_0003.mcap", "day_0004.mcap", "day_0005.mcap", "moved.mcap"},
  };
  EXPECT_EQ(watch->seen, expected);
  EXPECT_EQ(files(), (std::vector<std::string>{"day_0004.mcap", "day_0005.mcap", "moved.mcap"}));
  for (const char* name : {"day_0004.mcap", "day_0005.mcap"})
    EXPECT_EQ(mcap::testing::read_file(contents(dir_ / name)).messages.size(), 1u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(logged({Level::Info, "mcap_writer",
                        "McapWriter: deleted file " + in_quotes((dir_ / ("day_000" + std::to_string(i) + ".mcap")).string())}));
  for (const Line& l : lines()) EXPECT_NE(l.level, Level::Warn) << l;
}

// The next file of a series that cannot be created ends the recording as a
// failed write does; the files completed before stay intact.
TEST_F(RecorderTest, ANextFileThatCannotBeCreatedEndsTheSeries) {
  std::filesystem::create_directory(dir_ / "day_0001.mcap");
  auto result = record_directly(dir_ / "day.mcap", {.split_seconds = 1.0}, {0.0, 0.5, 1.0, 1.5});
  ASSERT_FALSE(result);
  const std::string failure =
      "Failed to create file: Is a directory: " + in_quotes((dir_ / "day_0001.mcap").string());
  EXPECT_EQ(result.error().message, failure);
  EXPECT_TRUE(logged({Level::Error, "mcap_writer", "Failed to process cycle 2: " + failure}));
  const auto first = mcap::testing::read_file(contents(dir_ / "day_0000.mcap"));
  EXPECT_EQ(log_times(first), (std::vector<std::uint64_t>{0, 500'000'000}));
}

// chunk_seconds gathers the cycles of up to that span of log time into one
// chunk; a split and the stop close the chunk in hand.
TEST_F(RecorderTest, ChunkSecondsGathersCyclesUntilTheSpanASplitOrTheStop) {
  std::vector<double> times;
  for (int i = 0; i <= 12; ++i) times.push_back(i);
  ASSERT_TRUE(record_directly(dir_ / "one.mcap", {.chunk_seconds = 5.0}, times));
  EXPECT_EQ(mcap::testing::read_file(contents(dir_ / "one.mcap")).messages_per_chunk,
            (std::vector<std::size_t>{5, 5, 3}));
  ASSERT_TRUE(record_directly(dir_ / "day.mcap", {.split_seconds = 7.0, .chunk_seconds = 5.0}, times));
  EXPECT_EQ(mcap::testing::read_file(contents(dir_ / "day_0000.mcap")).messages_per_chunk,
            (std::vector<std::size_t>{5, 2}));
  EXPECT_EQ(mcap::testing::read_file(contents(dir_ / "day_0001.mcap")).messages_per_chunk,
            (std::vector<std::size_t>{5, 1}));
}

// A chunk in hand reaches the file chunk_seconds after its first cycle by the
// worker's clock, whether the cycles stop coming (the worker asleep) or go on
// with a log time that stands still.
TEST_F(RecorderTest, AChunkReachesTheFileOnceOpenItsSpanByTheWorkersClock) {
  const auto quiet = dir_ / "quiet.mcap", stalled = dir_ / "stalled.mcap";
  Recorder a, b;
  ASSERT_TRUE(a.start(quiet.string(), {.chunk_seconds = 0.2}));
  ASSERT_TRUE(b.start(stalled.string(), {.chunk_seconds = 0.2}));
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(a.write_cycle(record(i, 1.0 + static_cast<double>(i) * 0.01)));
  // What the file holds so far (nothing reaches it before the first chunk).
  auto in_file = [&](const std::filesystem::path& p) {
    const Bytes bytes = contents(p);
    return bytes.empty() ? mcap::testing::ReadFile{} : mcap::testing::read_file(bytes, false);
  };
  EXPECT_TRUE(eventually([&] { return in_file(quiet).messages.size() == 3; }));
  std::uint64_t written = 0;
  EXPECT_TRUE(eventually([&] {
    EXPECT_TRUE(b.write_cycle(record(written++, 7.0)));
    std::this_thread::sleep_for(10ms);
    return in_file(stalled).chunks >= 2;
  }));
  EXPECT_EQ(in_file(quiet).chunks, 1u);
}

// The worker on its own, fed directly: message sequences are the low 32
// bits, and items after a Stop are never handled.
TEST_F(RecorderTest, WorkerWritesTheLow32BitsOfTheSequenceAndEndsAtStop) {
  const auto path = dir_ / "direct.mcap";
  auto [tx, rx] = make_queue<WorkItem>(8);
  FrameSourceSlot frames;
  ASSERT_EQ(tx.try_send(StartItem{path.string(), {}}), SendStatus::Sent);
  ASSERT_EQ(tx.try_send(CycleItem{*encode_cycle(record(1, 2.0)), (1ull << 32) + 5}),
            SendStatus::Sent);
  ASSERT_EQ(tx.try_send(StopItem{7, std::numeric_limits<double>::infinity()}), SendStatus::Sent);
  ASSERT_EQ(tx.try_send(CycleItem{*encode_cycle(record(2, 3.0)), 8}), SendStatus::Sent);
  ASSERT_TRUE(run_worker(rx, frames));
  const auto file = mcap::testing::read_file(contents(path));
  ASSERT_EQ(file.messages.size(), 1u);
  EXPECT_EQ(file.messages[0].sequence, 5u);
}

struct FakeFrames final : FrameSource {
  std::vector<ImageData> waiting;
  std::vector<double> asked;
  std::vector<ImageData> drain_images_until(double until) override {
    asked.push_back(until);
    std::vector<ImageData> taken;
    std::erase_if(waiting, [&](const ImageData& f) {
      if (f.timestamp > until) return false;
      taken.push_back(f);
      return true;
    });
    return taken;
  }
};

ImageData frame(std::string camera, double t) {
  return {std::move(camera), t, 2, 1, Bytes{0xFF, 0xD8, 0xFF, 0xD9}};
}

TEST_F(RecorderTest, FramesFromTheFrameSourceGoIntoTheCycleAndOnCameraChannels) {
  const auto path = dir_ / "frames.mcap";
  auto frames = std::make_shared<FakeFrames>();
  frames->waiting = {frame("wrist", 0.9), frame("top", 1.0), frame("top", 5.0)};
  std::shared_ptr<FakeFrames> observed = frames;
  {
    Recorder recorder;
    recorder.set_frame_source(frames);
    ASSERT_TRUE(recorder.start(path.string()));
    ASSERT_TRUE(recorder.write_cycle(record(1, 1.0)));  // takes the first two frames
    CycleRecordData own = record(2, 2.0);
    own.image_data = {frame("side", 1.5)};
    ASSERT_TRUE(recorder.write_cycle(std::move(own)));  // keeps its own, nothing drained
    recorder.stop_at(4.0);                               // the frame at 5.0 stays
  }
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  EXPECT_EQ(observed->asked, (std::vector<double>{1.0, 4.0}));
  ASSERT_EQ(observed->waiting.size(), 1u);

  const auto file = mcap::testing::read_file(contents(path));
  std::vector<std::string> topics;
  for (auto& [id, c] : file.channels) topics.push_back(c.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"/kiv/cycle", "/kiv/images/wrist", "/kiv/images/top",
                                              "/kiv/images/side"}));
  ASSERT_EQ(file.schemas.size(), 2u);
  EXPECT_EQ(file.schemas.at(2).name, "kiv.Image");
  // cycle 1 with its two frames (sequence 0), cycle 2 with its own frame (1).
  ASSERT_EQ(file.messages.size(), 5u);
  CycleRecordData first = record(1, 1.0);
  first.image_data = {frame("wrist", 0.9), frame("top", 1.0)};
  EXPECT_EQ(file.messages[0].data, message_of(first));
  EXPECT_EQ(file.messages[1].data, *encode_image(frame("wrist", 0.9)));
  EXPECT_EQ(file.messages[1].log_time, 900'000'000u);
  const std::uint32_t sequences[] = {0, 0, 0, 1, 1};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(file.messages[i].sequence, sequences[i]) << i;
  EXPECT_EQ(file.messages_per_chunk, (std::vector<std::size_t>{3, 2}));
}

// The hub's own handle is dropped before the recording: the recorder keeps
// its state. An out-of-order frame waits for a collection that reaches its time.
TEST_F(RecorderTest, AnAttachedImageHubFeedsCyclesAndTheStopEachFrameOnce) {
  const auto path = dir_ / "hub.mcap";
  {
    Recorder recorder;
    {
      ImageHub hub(100.0);
      for (double t : {0.1, 3.0, 1.2, 2.0, 9.0}) hub.submit_jpeg("top", t, 2, 1, Bytes{0xFF, 0xD8});
      ImageHub other(100.0);
      other.submit_jpeg("side", 0.5, 2, 1, Bytes{0xFF, 0xD8});
      recorder.attach_image_hub(other, 1.0, true, 0);
      recorder.attach_image_hub(hub, 0.0, false, 1);  // replaces; frame 1 (0.1) is never taken
    }
    ASSERT_TRUE(recorder.start(path.string()));
    ASSERT_TRUE(recorder.write_cycle(record(1, 1.5)));  // 1.2
    ASSERT_TRUE(recorder.write_cycle(record(2, 3.0)));  // 3.0 and 2.0, in submission order
    ASSERT_TRUE(recorder.write_cycle(record(3, 3.5)));  // nothing
    recorder.stop_at(8.0);                               // nothing: 9.0 is later
  }
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  const auto top = [](double t) { return ImageData{"top", t, 2, 1, Bytes{0xFF, 0xD8}}; };
  const std::vector<std::vector<ImageData>> carried = {{top(1.2)}, {top(3.0), top(2.0)}, {}};
  const auto file = mcap::testing::read_file(contents(path));
  std::size_t at = 0;
  for (std::size_t cycle = 0; cycle < carried.size(); ++cycle) {
    CycleRecordData expected = record(cycle + 1, cycle == 0 ? 1.5 : cycle == 1 ? 3.0 : 3.5);
    expected.image_data = carried[cycle];
    ASSERT_LT(at, file.messages.size());
    EXPECT_EQ(file.messages[at++].data, message_of(expected)) << cycle;
    for (const ImageData& f : carried[cycle]) {
      ASSERT_LT(at, file.messages.size());
      const auto& m = file.messages[at++];
      EXPECT_EQ(file.channels.at(m.channel_id).topic, "/kiv/images/top");
      EXPECT_EQ(m.sequence, cycle);
      EXPECT_EQ(m.log_time, to_nanoseconds(f.timestamp));
      EXPECT_EQ(m.data, *encode_image(f));
    }
  }
  EXPECT_EQ(at, file.messages.size());  // the stop found nothing up to 8.0
}

struct BrokenFrames final : FrameSource {
  std::vector<ImageData> drain_images_until(double) override { throw Fault("ImageHub lock poisoned"); }
};

TEST_F(RecorderTest, AFaultWhileCollectingFramesEndsTheWorkerWithALoggedError) {
  Recorder recorder;
  recorder.set_frame_source(std::make_shared<BrokenFrames>());
  ASSERT_TRUE(recorder.start((dir_ / "broken.mcap").string()));
  ASSERT_TRUE(recorder.write_cycle(record(1, 1.0)));
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  EXPECT_TRUE(logged({Level::Error, "mcap_writer", "McapWriter worker failed: ImageHub lock poisoned"}));
  ASSERT_TRUE(eventually([&] { return !recorder.write_cycle(record(2, 2.0)).has_value(); }));
  EXPECT_EQ(recorder.write_cycle(record(3, 3.0)).error().message, "Channel closed");
}

TEST_F(RecorderTest, StopRightAfterStartLeavesACompleteEmptyFile) {
  const auto path = dir_ / "empty.mcap";
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.start(path.string()));
    recorder.stop();
    EXPECT_EQ(recorder.current_sequence(), 1u);
  }
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  const auto file = mcap::testing::read_file(contents(path));
  EXPECT_TRUE(file.messages.empty());
  EXPECT_TRUE(file.channels.empty());
}

TEST_F(RecorderTest, ANeverStartedRecorderEndsItsWorkerWithoutAFile) {
  { Recorder recorder; }
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, "mcap_writer", "McapWriter worker stopped"}}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// What start can tell without opening the file it refuses at once, with the
// system's error, and queues nothing: the recorder can start elsewhere.
TEST_F(RecorderTest, StartRefusesAFileThatCannotBeMadeAtOnce) {
  Recorder recorder;
  std::filesystem::create_directory(dir_ / "dir");
  std::ofstream(dir_ / "file").put('x');
  const struct {
    std::filesystem::path path;
    int error;
  } cases[] = {{dir_ / "missing" / "x.mcap", ENOENT}, {dir_ / "file" / "x.mcap", ENOTDIR}, {dir_ / "dir", EISDIR}};
  for (const auto& c : cases) {
    const auto started = recorder.start(c.path.string());
    ASSERT_FALSE(started) << c.path;
    EXPECT_EQ(started.error().system_error, c.error) << c.path;
    EXPECT_EQ(started.error().message, system_error_text(c.error));
    EXPECT_EQ(recorder.write_cycle(record(1, 1.0)).error().message, "McapWriter not started");
  }
  ASSERT_TRUE(recorder.start((dir_ / "good.mcap").string()));
  ASSERT_TRUE(recorder.write_cycle(record(1, 1.0)));
  recorder.stop();
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  EXPECT_EQ(mcap::testing::read_file(contents(dir_ / "good.mcap")).messages.size(), 1u);
}

// What only an open can tell (another writer holds the file) ends the
// worker, logged with the path; later calls see "Channel closed".
TEST_F(RecorderTest, UncreatableFileEndsTheWorkerAndClosesTheQueue) {
  const auto path = dir_ / "held.mcap";
  Recorder holder;
  ASSERT_TRUE(holder.start(path.string()));
  ASSERT_TRUE(holder.write_cycle(record(0, 1.0)));  // flushed once the file is open and locked
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0; }));
  Recorder recorder;
  ASSERT_TRUE(recorder.start(path.string()));
  ASSERT_TRUE(eventually([&] { return !recorder.write_cycle(record(1, 1.0)).has_value() &&
                                      recorder.write_cycle(record(1, 1.0)).error().message == "Channel closed"; }));
  EXPECT_TRUE(logged({Level::Error, "mcap_writer",
                      "McapWriter worker failed: Failed to create file: already being written by another writer: \"" +
                          path.string() + "\""}));
  recorder.stop();
  EXPECT_EQ(recorder.start(path.string()).error().message, "Channel closed");
  holder.stop();
}

// Holds the worker inside its first frame collection until let go, so that
// cycles queue up behind the one in hand.
struct GatedFrames final : FrameSource {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> entered{false};
  std::vector<ImageData> drain_images_until(double) override {
    entered = true;
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    return {};
  }
  void let_go() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// A write that fails (a full disk) ends the recording: the step's error, the
// end of the worker and the cycles it can no longer write are logged, and the
// recorder refuses later cycles.
TEST_F(RecorderTest, AFailedWriteEndsTheWorkerAndLaterCyclesSeeChannelClosed) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto gate = std::make_shared<GatedFrames>();
  Recorder recorder;
  recorder.set_frame_source(gate);
  ASSERT_TRUE(recorder.start("/dev/full"));
  ASSERT_TRUE(recorder.write_cycle(record(41, 1.0)));
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
  ASSERT_TRUE(recorder.write_cycle(record(42, 2.0)));
  ASSERT_TRUE(recorder.write_cycle(record(43, 3.0)));
  gate->let_go();
  ASSERT_TRUE(eventually([&] { return lines().size() == 4; })) << ::testing::PrintToString(lines());
  EXPECT_EQ(recorder.write_cycle(record(44, 4.0)).error().message, "Channel closed");
  const std::string nospace = "No space left on device";
  const std::vector<Line> expected = {
      {Level::Info, "mcap_writer", "McapWriter: starting file \"/dev/full\""},
      {Level::Error, "mcap_writer", "Failed to flush: " + nospace},
      {Level::Error, "mcap_writer", "McapWriter worker failed: Failed to write file: " + nospace},
      {Level::Error, "mcap_writer", "McapWriter: 2 queued cycles discarded"},
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(RecorderTest, CyclesBeforeAFileIsOpenAreDroppedWithAWarning) {
  auto [tx, rx] = make_queue<WorkItem>(4);
  FrameSourceSlot frames;
  ASSERT_EQ(tx.try_send(CycleItem{*encode_cycle(record(1, 1.0)), 0}), SendStatus::Sent);
  tx.release();
  ASSERT_TRUE(run_worker(rx, frames));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Warn, "mcap_writer", "McapWriter: received cycle but file not started"},
                                        {Level::Info, "mcap_writer", "McapWriter worker stopped"}}));
}

// At exit: recorders still recording are stopped, and the wait ends when
// their workers have completed the files.
TEST_F(RecorderTest, StopAllStopsLiveRecordersAndWaitsForTheirFiles) {
  const auto a = dir_ / "a.mcap", b = dir_ / "b.mcap";
  Recorder live, idle;
  auto stopped_but_busy = std::make_unique<Recorder>();
  ASSERT_TRUE(live.start(a.string()));
  ASSERT_TRUE(stopped_but_busy->start(b.string()));
  for (std::uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(live.write_cycle(record(i, 1.0 + static_cast<double>(i))));
    ASSERT_TRUE(stopped_but_busy->write_cycle(record(i, 1.0 + static_cast<double>(i))));
  }
  stopped_but_busy.reset();
  EXPECT_TRUE(Recorder::stop_all_and_wait(10s)) << "an idle recorder must not hold up the exit";
  EXPECT_EQ(live.write_cycle(record(0, 1.0)).error().message, "McapWriter not started");
  for (const auto& path : {a, b}) {
    const auto file = mcap::testing::read_file(contents(path));
    EXPECT_TRUE(file.complete);
    EXPECT_EQ(file.messages.size(), 200u);
  }
}

TEST_F(RecorderTest, StopAllGivesUpOnAStalledWorkerAtTheDeadline) {
  // The worker blocks opening a FIFO until a reader comes: its queue fills up.
  const auto fifo = dir_ / "stalled.mcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.start(fifo.string()));
    while (recorder.write_cycle(record(1, 1.0))) {
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(Recorder::stop_all_and_wait(300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Let the worker go: it completes the file once the recorder is gone.
    std::thread([path = fifo] { std::ifstream(path, std::ios::binary).ignore(std::numeric_limits<std::streamsize>::max()); })
        .detach();
  }
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
}

// With the worker stalled (a FIFO nobody reads, as a hung disk would) and the
// queue full, stop and destruction return at once; once the disk moves again
// the stop is handled after every accepted cycle, with its own number.
TEST_F(RecorderTest, StopAndDestructionNeverWaitForAFullQueueAndTheStopComesLast) {
  const auto fifo = dir_ / "stalled.mcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto frames = std::make_shared<FakeFrames>();
  frames->waiting = {frame("top", 100.0)};  // later than every cycle: only the stop takes it
  auto recorder = std::make_unique<Recorder>();
  recorder->set_frame_source(frames);
  ASSERT_TRUE(recorder->start(fifo.string()));
  std::uint64_t accepted = 0;
  while (recorder->write_cycle(record(accepted, 1.0))) ++accepted;
  EXPECT_EQ(accepted, kQueueCapacity);
  const std::uint64_t stop_sequence = recorder->current_sequence();  // the refused cycle used one number

  std::atomic<bool> returned{false};
  std::thread stopping([&] {
    recorder->stop();
    recorder.reset();
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return returned.load(); })) << "stop or destruction waited for the stalled worker";
  stopping.join();

  Bytes file_bytes;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    file_bytes.assign(std::istreambuf_iterator<char>(in), {});
  });
  reader.join();  // ends when the worker closes the completed file
  const auto file = mcap::testing::read_file(file_bytes);
  ASSERT_EQ(file.messages.size(), accepted + 1);
  for (std::uint32_t i = 0; i < accepted; ++i) ASSERT_EQ(file.messages[i].sequence, i);
  EXPECT_EQ(file.channels.at(file.messages.back().channel_id).topic, "/kiv/images/top");
  EXPECT_EQ(file.messages.back().sequence, stop_sequence);
}

// Whether a child forked from this (threaded) process can start a thread of
// its own: user-mode emulators end such a child.
bool forked_children_start_threads() {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  const pid_t child = ::fork();
  if (child == 0) {
    std::thread([] {}).join();
    ::_exit(7);
  }
  int status = 0;
  const bool ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 7;
  stop = true;
  busy.join();
  return ok;
}

// A forked child has the parent's recorders but not their workers: they refuse
// cycles and starts, their destruction returns at once, the exit's wait does
// not count them, and the parent's file is left alone. A recorder the child
// makes itself records normally.
TEST_F(RecorderTest, InAForkedChildTheParentsRecordersAreInertAndItsOwnRecord) {
  KIV_SKIP_WHERE_FORKED_CHILDREN_CANNOT_ALLOCATE();
  if (!forked_children_start_threads())
    GTEST_SKIP() << "a forked child of a threaded process cannot start a thread here (an emulator)";
  const auto parents = dir_ / "parent.mcap", childs = dir_ / "child.mcap";
  auto inherited = std::make_unique<Recorder>();
  ASSERT_TRUE(inherited->start(parents.string()));
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(inherited->write_cycle(record(i, 1.0)));
  log::reset();  // nothing in the child may take a lock that a thread of the parent held at the fork
  const pid_t child = ::fork();
  if (child == 0) {
    int failed = 0;
    auto refused = inherited->write_cycle(record(999, 1.0));
    if (refused || refused.error().message != "Channel closed") failed |= 1;
    auto restarted = inherited->start((dir_ / "other.mcap").string());
    if (restarted || restarted.error().message != "Channel closed") failed |= 2;
    inherited.reset();
    {
      Recorder own;
      if (!own.start(childs.string())) failed |= 4;
      for (std::uint64_t i = 0; i < 10; ++i) failed |= own.write_cycle(record(i, 1.0)) ? 0 : 8;
    }
    if (!Recorder::stop_all_and_wait(20s)) failed |= 16;  // waits for the child's own worker only
    ::_exit(failed);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (std::uint64_t i = 100; i < 200; ++i) ASSERT_TRUE(inherited->write_cycle(record(i, 1.0)));
  inherited.reset();
  EXPECT_TRUE(Recorder::stop_all_and_wait(20s));
  const auto parent_file = mcap::testing::read_file(contents(parents));
  ASSERT_EQ(parent_file.messages.size(), 200u);
  for (std::uint32_t i = 0; i < 200; ++i) ASSERT_EQ(parent_file.messages[i].sequence, i);
  EXPECT_EQ(mcap::testing::read_file(contents(childs)).messages.size(), 10u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.mcap"));
}

// Past the last 16-bit channel id, each camera refused is logged once and its
// frames are skipped; cycles and the cameras that have channels go on.
TEST_F(RecorderTest, CamerasPastTheLastChannelIdAreLoggedOnceEachAndCyclesGoOn) {
  const auto path = dir_ / "cameras.mcap";
  constexpr std::size_t kChannelIdsForCameras = 65534;  // the cycle channel has the first
  constexpr std::size_t kCameras = kChannelIdsForCameras + 3;
  auto camera = [](std::size_t i) { return "cam" + std::to_string(i); };
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.start(path.string()));
    CycleRecordData many = record(1, 1.0);
    for (std::size_t i = 0; i < kCameras; ++i) many.image_data.push_back(frame(camera(i), 1.0));
    ASSERT_TRUE(recorder.write_cycle(std::move(many)));
    CycleRecordData again = record(2, 2.0);
    again.image_data = {frame(camera(kCameras - 1), 2.0), frame(camera(0), 2.0)};
    ASSERT_TRUE(recorder.write_cycle(std::move(again)));
    recorder.stop();
  }
  ASSERT_TRUE(eventually([&] { return worker_stopped(); }));
  std::vector<Line> refusals;
  for (const Line& l : lines())
    if (l.level == Level::Error) refusals.push_back(l);
  ASSERT_EQ(refusals.size(), 3u) << "one error per refused camera, and nothing else";
  EXPECT_EQ(refusals.back(), (Line{Level::Error, "mcap_writer",
                                   "Failed to add image channel for camera \"" + camera(kCameras - 1) +
                                       "\": too many channels"}));
  const auto file = mcap::testing::read_file(contents(path));
  EXPECT_EQ(file.channels.size(), 65535u);
  ASSERT_EQ(file.messages.size(), 1 + kChannelIdsForCameras + 1 + 1);
  EXPECT_EQ(file.channels.at(file.messages.back().channel_id).topic, "/kiv/images/" + camera(0));
  EXPECT_EQ(file.messages.back().sequence, 1u);
}

}  // namespace
}  // namespace kiv::recorder
