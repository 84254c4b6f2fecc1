#pragma once
// Where an MCAP writer's bytes go: an interface, a buffered file and bytes in
// memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/common/bytes.h"
#include "kiv/common/error.h"

namespace kiv::mcap {

// Where the writer's bytes go.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> write(ByteView data) = 0;
  // Pushes anything held back to its destination.
  virtual Result<void> flush() = 0;
};

// A file written through a buffer of 8192 bytes, so that the many small
// records become few system calls. Writes go straight through when they are
// larger than the buffer. The descriptor is closed with the object; bytes
// still buffered then are written first.
//
// A regular file is held under an exclusive advisory lock (an open file
// description lock) for the object's life, so that two writers, in one
// process or two, never write one file. A forked child closes its copies of
// the locked files, so that it never keeps a lock of its parent alive.
class BufferedFile final : public Output {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates the file (permission bits 0666 before the umask) or opens the
  // existing one, locks it, and only then truncates it: a file that another
  // writer holds is left untouched, with the error kLockedByAnotherWriter.
  // Where the file system has no such locks the file is written unlocked.
  // Other errors are the operating system's message.
  static Result<std::unique_ptr<BufferedFile>> create(const std::string& path);
  static constexpr std::string_view kLockedByAnotherWriter = "already being written by another writer";

  ~BufferedFile() override;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  Result<void> write(ByteView data) override;
  Result<void> flush() override;

  // A regular file, rather than a device, a pipe or a socket.
  bool regular() const noexcept { return regular_; }

 private:
  struct Token {};

 public:
  BufferedFile(Token, int fd, bool regular);

 private:
  Result<void> write_all(const std::uint8_t* data, std::size_t size);

  int fd_;
  bool regular_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

// Bytes kept in memory; for tests and for callers that frame files themselves.
class MemoryOutput final : public Output {
 public:
  Result<void> write(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
  Bytes bytes;
  int flushes = 0;
};

}  // namespace kiv::mcap
