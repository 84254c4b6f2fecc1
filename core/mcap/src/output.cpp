#include "kiv/mcap/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "kiv/common/immortal.h"
#include "kiv/common/lifecycle.h"
#include "kiv/common/strings.h"

namespace kiv::mcap {

namespace {

// An exclusive lock on the whole file, owned by the open file description, so
// that a second open of the same file conflicts even within one process.
// Succeeds without a lock where the file system offers none.
Result<void> lock_exclusively(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &whole);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return fail(std::string(BufferedFile::kLockedByAnotherWriter));
  if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP) return {};
  return fail(system_error_text(errno));
}

// The descriptors of the files this process holds locked. A forked child
// closes its copies, which would otherwise keep a lock (it belongs to the
// open file description they share) alive after the parent let go of it.
struct LockedFiles {
  std::mutex mutex;
  std::unordered_set<int> fds;  // guarded by mutex
};

LockedFiles& locked_files() {
  // Files may be closed by detached workers while static objects are destroyed.
  static Immortal<LockedFiles> files;
  return files.value;
}

void close_locked_files_in_forked_children() {
  lifecycle::on_fork(lifecycle::ForkStep::LockedFiles, {.prepare = [] { locked_files().mutex.lock(); },
                                                        .parent = [] { locked_files().mutex.unlock(); },
                                                        .child =
                                                            [] {
                                                              LockedFiles& files = locked_files();
                                                              for (int fd : files.fds) ::close(fd);
                                                              files.fds.clear();
                                                              files.mutex.unlock();
                                                            }});
}

}  // namespace

Result<std::unique_ptr<BufferedFile>> BufferedFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(system_error_text(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    close_locked_files_in_forked_children();
    // Known to the fork handler from the moment it is locked.
    std::lock_guard known(locked_files().mutex);
    // Truncated only under the lock: the file may be another writer's recording.
    Result<void> held = lock_exclusively(fd);
    if (held && ::ftruncate(fd, 0) != 0) held = fail(system_error_text(errno));
    if (!held) {
      ::close(fd);
      return std::unexpected(held.error());
    }
    locked_files().fds.insert(fd);
  }
  return std::make_unique<BufferedFile>(Token{}, fd, regular);
}

BufferedFile::BufferedFile(Token, int fd, bool regular)
    : fd_(fd), regular_(regular), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

BufferedFile::~BufferedFile() {
  (void)flush();
  // Closed under the lock, so that no fork comes between forgetting and closing.
  std::unique_lock known(locked_files().mutex, std::defer_lock);
  if (regular_) {
    known.lock();
    locked_files().fds.erase(fd_);
  }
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
