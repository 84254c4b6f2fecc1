#include "kiv/mcap/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kiv::mcap {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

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

// One writer per file: a second one, in this process or another, is refused
// before it can truncate what the first has written. Devices are not locked.
TEST_F(BufferedFileTest, ASecondWriterOfARegularFileIsRefusedAndTruncatesNothing) {
  const auto path = dir_ / "held.mcap";
  auto first = BufferedFile::create(path.string());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->regular());
  ASSERT_TRUE((*first)->write(bytes_of("recording")));
  ASSERT_TRUE((*first)->flush());

  auto second = BufferedFile::create(path.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, BufferedFile::kLockedByAnotherWriter);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(BufferedFile::create(path.string()) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process must be refused too";
  EXPECT_EQ(contents(path), bytes_of("recording"));

  first->reset();  // closing lets go of the lock
  auto third = BufferedFile::create(path.string());
  ASSERT_TRUE(third);
  EXPECT_TRUE(contents(path).empty());

  for (int i = 0; i < 2; ++i) {
    auto device = BufferedFile::create("/dev/null");
    ASSERT_TRUE(device);
    EXPECT_FALSE((*device)->regular());
    auto again = BufferedFile::create("/dev/null");
    EXPECT_TRUE(again) << "a device is shared, never locked";
  }
}

// A child forked while a file is held closes its copy, which would keep the
// lock alive after the parent let go of it.
TEST_F(BufferedFileTest, AForkedChildKeepsNoLockOfItsParentAlive) {
  const auto path = dir_ / "held.mcap";
  auto held = BufferedFile::create(path.string());
  ASSERT_TRUE(held);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c = 'r';
    (void)::write(ready[1], &c, 1);  // past fork(): its handlers have run here
    (void)::read(go[0], &c, 1);      // alive until the parent has tried
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  held->reset();
  auto again = BufferedFile::create(path.string());
  EXPECT_TRUE(again) << "the child's copy kept the lock: " << (again ? "" : again.error().message);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace kiv::mcap
