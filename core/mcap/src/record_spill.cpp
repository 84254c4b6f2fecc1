#include "record_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "kiv/common/strings.h"

namespace kiv::mcap {
namespace {

// An unlinked file for reading and writing in `directory`: O_TMPFILE, or
// where the file system lacks it, a named file removed at once.
int open_unlinked(const std::string& directory) {
  int fd;
  do {
    fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  std::string name = directory + "/.kiv-summary-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

RecordSpill::RecordSpill(std::string directory)
    : directory_(std::move(directory)), unavailable_(directory_.empty()) {}

RecordSpill::~RecordSpill() {
  if (fd_ >= 0) ::close(fd_);
}

bool RecordSpill::open_file() {
  if (fd_ >= 0) return true;
  if (unavailable_) return false;
  fd_ = open_unlinked(directory_);
  if (fd_ < 0) fd_ = open_unlinked(P_tmpdir);
  unavailable_ = fd_ < 0;
  return !unavailable_;
}

void RecordSpill::append(ByteView bytes) {
  memory_.insert(memory_.end(), bytes.begin(), bytes.end());
  if (memory_.size() >= next_spill_) spill_block();
}

void RecordSpill::spill_block() {
  next_spill_ = memory_.size() + kBlockSize;  // where this one fails, the next try waits for another block
  if (!open_file()) return;
  std::size_t written = 0;
  while (written < memory_.size()) {
    const ssize_t n = ::pwrite(fd_, memory_.data() + written, memory_.size() - written,
                               static_cast<off_t>(in_file_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk: what is left stays in memory and is tried again with the next block
    written += static_cast<std::size_t>(n);
  }
  in_file_ += written;
  memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(written));
  if (memory_.empty()) next_spill_ = kBlockSize;
}

Result<void> RecordSpill::replay(const std::function<Result<void>(ByteView)>& sink) {
  Bytes block(std::min<std::uint64_t>(in_file_, kBlockSize));
  for (std::uint64_t at = 0; at < in_file_;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_file_ - at, block.size()));
    const ssize_t n = ::pread(fd_, block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(str_cat("summary spill: ", system_error_text(errno)));
    if (n == 0) return fail("summary spill: the temporary file ended early");
    if (auto r = sink(ByteView(block.data(), static_cast<std::size_t>(n))); !r) return r;
    at += static_cast<std::uint64_t>(n);
  }
  if (memory_.empty()) return {};
  return sink(memory_);
}

}  // namespace kiv::mcap
