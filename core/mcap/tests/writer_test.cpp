#include "kiv/mcap/writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../src/record_spill.h"
#include "mcap_test_reader.h"

namespace kiv::mcap {
namespace {

using testing::ReadFile;
using testing::ReadMessage;
using testing::read_file;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the bytes readable after the writer (which owns the output) is gone.
struct SharedOutput final : Output {
  explicit SharedOutput(Bytes& b) : bytes(b) {}
  Result<void> write(ByteView data) override {
    if (fail_after && bytes.size() + data.size() > *fail_after) return fail("disk full");
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Result<void> flush() override {
    flushed = bytes.size();
    if (flushed_at) *flushed_at = flushed;
    return {};
  }
  Bytes& bytes;
  std::size_t flushed = 0;
  std::size_t* flushed_at = nullptr;
  std::optional<std::size_t> fail_after;
};

std::unique_ptr<Writer> make_writer(Bytes& out, Options options = {}) {
  auto w = Writer::create(std::make_unique<SharedOutput>(out), std::move(options));
  EXPECT_TRUE(w.has_value());
  return std::move(*w);
}

// The same content written under each combination of options that changes
// the layout must read back intact, with every checksum and offset right.
struct Layout {
  const char* name;
  Options options;
};

class WriterLayout : public ::testing::TestWithParam<Layout> {};

Options with(auto change) {
  Options o;
  o.profile = "test";
  change(o);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Options, WriterLayout,
    ::testing::Values(
        Layout{"defaults", with([](Options&) {})},
        Layout{"uncompressed", with([](Options& o) { o.compression = Compression::None; })},
        Layout{"small_chunks", with([](Options& o) { o.chunk_size = 64; })},
        Layout{"unchunked", with([](Options& o) { o.chunked = false; })},
        Layout{"no_indexes", with([](Options& o) {
                 o.message_indexes = false;
                 o.chunk_indexes = false;
               })},
        Layout{"bare_summary", with([](Options& o) {
                 o.statistics = false;
                 o.repeat_schemas = false;
                 o.repeat_channels = false;
                 o.summary_offsets = false;
               })},
        Layout{"no_crcs", with([](Options& o) { o.crcs = false; })}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(WriterLayout, ContentReadsBackWithEveryCheckPassing) {
  const Options options = GetParam().options;
  Bytes out;
  std::vector<ReadMessage> written;
  {
    auto w = make_writer(out, options);
    auto s1 = w->add_schema("kiv.Cycle", "application/msgpack", {});
    auto s2 = w->add_schema("pose", "jsonschema", bytes_of("{}"));
    ASSERT_TRUE(s1 && s2);
    EXPECT_NE(*s1, *s2);
    EXPECT_EQ(w->add_schema("kiv.Cycle", "application/msgpack", {}).value(), *s1);
    auto c1 = w->add_channel(*s1, "/a", "application/msgpack", {});
    auto c2 = w->add_channel(*s2, "/b", "json", {{"k", "v"}, {"x", ""}});
    auto c3 = w->add_channel(*s1, "/a", "application/msgpack", {{"other", "metadata"}});
    ASSERT_TRUE(c1 && c2 && c3);
    EXPECT_EQ(w->add_channel(*s1, "/a", "application/msgpack", {}).value(), *c1);
    EXPECT_NE(*c3, *c1);
    const std::uint16_t channels[] = {*c1, *c2, *c3};
    for (std::uint32_t i = 0; i < 12; ++i) {
      // Times go back and forth so that start/end times are minima and maxima.
      ReadMessage m{channels[i % 3], i * 1000, 5'000 + (i % 4) * 1'000'000'000ull - i,
                    7 + i, bytes_of(std::string(i * 10, static_cast<char>('a' + i)))};
      ASSERT_TRUE(w->write_message({m.channel_id, m.sequence, m.log_time, m.publish_time, m.data}));
      written.push_back(m);
      if (i % 4 == 3) {
        ASSERT_TRUE(w->flush());
      }
    }
    ASSERT_TRUE(w->finish());
    EXPECT_TRUE(w->finished());
  }
  const ReadFile f = read_file(out);
  EXPECT_EQ(f.profile, "test");
  EXPECT_EQ(f.library, "kiv-mcap");
  EXPECT_EQ(f.missing_crcs == 0, options.crcs);
  EXPECT_EQ(f.messages, written);
  EXPECT_EQ(f.schemas.size(), 2u);
  EXPECT_EQ(f.channels.size(), 3u);
  EXPECT_EQ(f.channels.at(2).metadata, (Metadata{{"k", "v"}, {"x", ""}}));
  if (options.chunked) {
    // Each flush closes a chunk; a small target splits further.
    if (options.chunk_size > 1000)
      EXPECT_EQ(f.messages_per_chunk, (std::vector<std::size_t>{4, 4, 4}));
    else
      EXPECT_GT(f.chunks, 3u);
  } else {
    EXPECT_EQ(f.chunks, 0u);
  }
  EXPECT_EQ(f.summary_schemas, options.repeat_schemas ? 2u : 0u);
  EXPECT_EQ(f.summary_channels, options.repeat_channels ? 3u : 0u);
  EXPECT_EQ(f.chunk_indexes, options.chunk_indexes && options.chunked ? f.chunks : 0u);
  EXPECT_EQ(f.statistics, options.statistics);
  if (options.statistics) {
    EXPECT_EQ(f.stat_messages, 12u);
    EXPECT_EQ(f.stat_chunks, f.chunks);
    EXPECT_EQ(f.stat_start, 5'000u - 8);
    EXPECT_EQ(f.stat_end, 5'000u + 3'000'000'000ull - 3);
    EXPECT_EQ(f.stat_channel_counts, (std::map<std::uint16_t, std::uint64_t>{{1, 4}, {2, 4}, {3, 4}}));
  }
}

TEST(Writer, FileWithoutMessagesIsComplete) {
  Bytes out;
  ASSERT_TRUE(make_writer(out, with([](Options&) {}))->finish());
  const ReadFile f = read_file(out);
  EXPECT_TRUE(f.complete);
  EXPECT_TRUE(f.messages.empty());
  EXPECT_EQ(f.chunks, 0u);
  EXPECT_EQ(f.stat_messages, 0u);
}

// Metadata records go between chunks (an open one is closed first), are
// counted in the statistics and indexed in the summary; a file without any
// has no metadata index group at all.
TEST(Writer, MetadataRecordsLieBetweenChunksAndAreIndexedAndCounted) {
  for (const bool indexed : {true, false}) {
    Bytes out;
    auto w = make_writer(out, with([&](Options& o) { o.metadata_indexes = indexed; }));
    ASSERT_TRUE(w->write_metadata("first", {{"k", "v"}, {"empty", ""}}));
    auto s = w->add_schema("s", "", {}).value();
    auto c = w->add_channel(s, "/t", "raw", {}).value();
    for (std::uint32_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(w->write_message({c, i, i, i, bytes_of("payload")}));
      if (i == 1) {
        ASSERT_TRUE(w->write_metadata("second", {}));
      }
    }
    ASSERT_TRUE(w->finish());
    const ReadFile f = read_file(out);
    EXPECT_EQ(f.metadata, (std::vector<testing::ReadMetadata>{{"first", {{"k", "v"}, {"empty", ""}}},
                                                             {"second", {}}}));
    EXPECT_EQ(f.messages_per_chunk, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(f.stat_metadata, 2u);
    EXPECT_EQ(f.metadata_indexes, indexed ? 2u : 0u);
    EXPECT_EQ(f.summary_offsets, indexed ? 5u : 4u) << "one group per kind of summary record";
  }
  Bytes without;
  ASSERT_TRUE(make_writer(without)->finish());
  EXPECT_EQ(read_file(without).summary_offsets, 1u) << "statistics only";
}

TEST(Writer, EveryFlushedChunkSurvivesAWriterThatNeverFinishes) {
  Bytes out;
  std::size_t flushed = 0;
  auto output = std::make_unique<SharedOutput>(out);
  output->flushed_at = &flushed;
  auto w = std::move(*Writer::create(std::move(output), {}));
  auto s = w->add_schema("s", "", {}).value();
  auto c = w->add_channel(s, "/t", "raw", {}).value();
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(w->write_message({c, i, i, i, bytes_of("payload")}));
    ASSERT_TRUE(w->flush());
  }
  ASSERT_TRUE(w->write_message({c, 3, 3, 3, bytes_of("unflushed")}));
  // What had reached the output at the last flush, as a killed process leaves it.
  const Bytes cut(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(flushed));
  const ReadFile f = read_file(cut, /*must_be_complete=*/false);
  EXPECT_FALSE(f.complete);
  ASSERT_EQ(f.messages.size(), 3u);
  EXPECT_EQ(f.messages_per_chunk, (std::vector<std::size_t>{1, 1, 1}));
  w.reset();  // the destructor finishes the file
  EXPECT_EQ(read_file(out).messages.size(), 4u);
}

TEST(Writer, RefusesWhatItCannotWrite) {
  Bytes out;
  auto w = make_writer(out);
  auto s = w->add_schema("s", "", {}).value();
  EXPECT_EQ(w->add_channel(static_cast<std::uint16_t>(s + 1), "/t", "raw", {}).error().message,
            "unknown schema id 2");
  auto c = w->add_channel(s, "/t", "raw", {}).value();
  EXPECT_EQ(w->write_message({static_cast<std::uint16_t>(c + 1), 0, 0, 0, {}}).error().message,
            "unknown channel id 2");
  EXPECT_EQ(w->write_message({0, 0, 0, 0, {}}).error().message, "unknown channel id 0");
  ASSERT_TRUE(w->finish());
  EXPECT_EQ(w->finish().error().message, "the writer is finished");
  EXPECT_FALSE(w->write_message({c, 0, 0, 0, {}}));
  EXPECT_FALSE(w->flush());
  EXPECT_TRUE(read_file(out).complete);
}

TEST(Writer, AFailedOutputWriteIsStickyAndReported) {
  Bytes out;
  auto output = std::make_unique<SharedOutput>(out);
  SharedOutput* raw = output.get();
  auto w = std::move(*Writer::create(std::move(output), {}));
  auto s = w->add_schema("s", "", {}).value();
  auto c = w->add_channel(s, "/t", "raw", {}).value();
  raw->fail_after = out.size() + 10;
  ASSERT_TRUE(w->write_message({c, 0, 0, 0, bytes_of("x")}));  // still in the open chunk
  EXPECT_EQ(w->flush().error().message, "disk full");
  EXPECT_EQ(w->failure(), "disk full");
  EXPECT_EQ(w->write_message({c, 0, 0, 0, {}}).error().message, "an earlier write failed: disk full");
  raw->fail_after.reset();  // even once the output recovers, the file cannot be made whole
  EXPECT_FALSE(w->finish());
}

// The summary's chunk index records wait in an unlinked temporary file: the
// writer holds at most a block of them in memory, however many chunks it
// writes, and the file's bytes are those of a writer that kept them in memory.
TEST(Writer, ChunkIndexesWaitOnDiskAndTheFileStaysTheSame) {
  const auto dir = std::filesystem::temp_directory_path() / ("kiv_mcap_spill_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  constexpr std::uint32_t kChunks = 20'000;
  Bytes in_memory, spilled;
  std::size_t retained[2] = {};
  for (Bytes* out : {&in_memory, &spilled}) {
    auto w = make_writer(*out, with([&](Options& o) {
      if (out == &spilled) o.spill_directory = dir.string();
    }));
    auto s = w->add_schema("s", "", {}).value();
    auto c = w->add_channel(s, "/t", "raw", {}).value();
    std::size_t most = 0;
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(w->write_message({c, i, i, i, bytes_of("payload")}));
      ASSERT_TRUE(w->flush());
      most = std::max(most, w->retained_summary_bytes());
    }
    ASSERT_TRUE(w->finish());
    retained[out == &spilled] = most;
  }
  EXPECT_GT(retained[0], kChunks * 80u) << "every chunk index record kept in memory";
  EXPECT_LT(retained[1], RecordSpill::kBlockSize + 200) << "at most a block kept in memory";
  EXPECT_EQ(spilled, in_memory);
  EXPECT_EQ(read_file(spilled).chunk_indexes, kChunks);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the temporary file is never visible";
  std::filesystem::remove_all(dir);
}

// 65535 channel ids: each found again by its content, then the writer refuses
// new ones and keeps writing on those it has.
TEST(Writer, ChannelsUpToTheLastIdThenRefusedWithAnError) {
  Bytes out;
  auto w = make_writer(out, with([](Options& o) { o.compression = Compression::None; }));
  auto s = w->add_schema("s", "", {}).value();
  constexpr std::uint32_t kLast = 65535;
  for (std::uint32_t i = 1; i <= kLast; ++i) {
    auto c = w->add_channel(s, "/cam/" + std::to_string(i), "raw", {});
    ASSERT_TRUE(c) << i;
    ASSERT_EQ(*c, i);
  }
  EXPECT_EQ(w->add_channel(s, "/cam/one-too-many", "raw", {}).error().message, "too many channels");
  EXPECT_EQ(w->add_channel(s, "/cam/1", "raw", {}).value(), 1u);
  EXPECT_EQ(w->add_channel(s, "/cam/65535", "raw", {}).value(), kLast);
  EXPECT_EQ(w->add_channel(s, "/cam/1", "raw", {{"k", "v"}}).error().message, "too many channels");
  ASSERT_TRUE(w->write_message({static_cast<std::uint16_t>(kLast), 0, 1, 1, bytes_of("last")}));
  ASSERT_TRUE(w->finish());
  const ReadFile f = read_file(out);
  EXPECT_EQ(f.channels.size(), kLast);
  ASSERT_EQ(f.messages.size(), 1u);
  EXPECT_EQ(f.channels.at(f.messages[0].channel_id).topic, "/cam/65535");
}

TEST(Writer, HeaderThatCannotBeWrittenFailsCreation) {
  Bytes out;
  auto output = std::make_unique<SharedOutput>(out);
  output->fail_after = 4;
  auto w = Writer::create(std::move(output), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "disk full");
}

}  // namespace
}  // namespace kiv::mcap
