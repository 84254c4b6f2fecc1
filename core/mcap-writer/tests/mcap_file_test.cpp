#include "kiv/mcap_writer/mcap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../src/crc32.h"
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

TEST(Crc32, MatchesTheStandardCheckValueAndChainsAcrossPieces) {
  const Bytes check = bytes_of("123456789");
  EXPECT_EQ(crc32(check), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  Bytes long_input(1000);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint32_t whole = crc32(long_input);
  for (std::size_t cut : {0, 1, 7, 8, 9, 500, 999}) {
    ByteView v(long_input);
    EXPECT_EQ(crc32(v.subspan(cut), crc32(v.first(cut))), whole) << cut;
  }
}

// The folding path must give exactly what the tables give: every length
// from none through several four-block rounds and a partial block, at odd
// alignments, from several starting registers, for random and all-ones data.
TEST(Crc32, FoldingMatchesTheTablesAtEveryLengthAlignmentAndStart) {
#if defined(__x86_64__)
  if (!crc_detail::folding_available()) GTEST_SKIP() << "this CPU has no carry-less multiply";
  std::mt19937 rng(20261212);
  Bytes random(616);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes ones(616, 0xFF);
  const std::pair<const char*, const Bytes*> inputs[] = {{"random", &random}, {"ones", &ones}};
  for (const auto& [name, data] : inputs) {
    for (std::size_t offset : {0, 1, 3, 8, 13}) {
      for (std::uint32_t reg : {0xFFFFFFFFu, 0u, 0x9E3779B9u}) {
        for (std::size_t n = 0; n <= 600; ++n) {
          const ByteView v = ByteView(*data).subspan(offset, n);
          ASSERT_EQ(crc_detail::folding_update(v, reg), crc_detail::table_update(v, reg))
              << name << " offset " << offset << " length " << n << " register " << reg;
        }
      }
    }
  }
  // Long runs of the four-block loop, where an error in its constants would
  // compound.
  Bytes large((1 << 20) + 45);
  for (auto& b : large) b = static_cast<std::uint8_t>(rng());
  for (std::size_t size : {std::size_t{1} << 20, large.size()}) {
    for (std::uint32_t reg : {0xFFFFFFFFu, 0x9E3779B9u}) {
      const ByteView v = ByteView(large).first(size);
      EXPECT_EQ(crc_detail::folding_update(v, reg), crc_detail::table_update(v, reg)) << size;
    }
  }
#else
  GTEST_SKIP() << "the folding path is built for x86-64 only";
#endif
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
  EXPECT_EQ(w->write_message({c, 0, 0, 0, {}}).error().message, "an earlier write failed: disk full");
  raw->fail_after.reset();  // even once the output recovers, the file cannot be made whole
  EXPECT_FALSE(w->finish());
}

TEST(Writer, HeaderThatCannotBeWrittenFailsCreation) {
  Bytes out;
  auto output = std::make_unique<SharedOutput>(out);
  output->fail_after = 4;
  auto w = Writer::create(std::move(output), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "disk full");
}

class BufferedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv_mcap_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static Bytes contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(BufferedFileTest, KeepsEveryByteInOrderAcrossBufferBoundaries) {
  const auto path = dir_ / "out.bin";
  { std::ofstream(path) << "old content that must be truncated away"; }
  Bytes expected;
  {
    auto file = BufferedFile::create(path.string());
    ASSERT_TRUE(file);
    std::uint8_t next = 0;
    for (std::size_t size : {10, 8000, 500, 8192, 1, 20000, 0, 8191}) {
      Bytes piece(size);
      for (auto& b : piece) b = next++;
      ASSERT_TRUE((*file)->write(piece));
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE((*file)->flush());
    EXPECT_EQ(contents(path), expected);
    ASSERT_TRUE((*file)->write(bytes_of("tail")));
  }  // closing writes what is still buffered
  const Bytes tail = bytes_of("tail");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(contents(path), expected);
}

TEST_F(BufferedFileTest, CreatesWithPermissionsReducedByTheUmask) {
  const mode_t old = ::umask(022);
  auto file = BufferedFile::create((dir_ / "perm.mcap").string());
  ::umask(old);
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "perm.mcap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BufferedFileTest, ReportsTheSystemErrorWhenTheFileCannotBeCreated) {
  auto file = BufferedFile::create((dir_ / "missing" / "x.mcap").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "No such file or directory");
  // A NUL byte would silently cut the path short at the system call.
  const std::string cut = (dir_ / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(BufferedFile::create(cut).error().message, "path contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

}  // namespace
}  // namespace kiv::mcap
