#include "kiv/mcap/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kiv/common/strings.h"

namespace kiv::mcap {

Result<std::unique_ptr<BufferedFile>> BufferedFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(system_error_text(errno));
  return std::make_unique<BufferedFile>(Token{}, fd);
}

BufferedFile::BufferedFile(Token, int fd)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

BufferedFile::~BufferedFile() {
  (void)flush();
  ::close(fd_);
}

Result<void> BufferedFile::write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> BufferedFile::write(ByteView data) {
  if (data.empty()) return {};  // an empty view may carry a null pointer, which memcpy must not see
  if (used_ + data.size() <= kBufferSize) {
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (data.size() >= kBufferSize) return write_all(data.data(), data.size());
  std::memcpy(buffer_.get(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Result<void> BufferedFile::flush() {
  std::size_t n = std::exchange(used_, 0);  // a failed write drops what it could not write
  return write_all(buffer_.get(), n);
}

}  // namespace kiv::mcap
