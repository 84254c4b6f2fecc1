#pragma once
// Records written once during a recording and read back once at its end, in
// order: the summary's chunk index records. Up to one block stays in memory;
// whole blocks go to an unlinked temporary file, so that the memory of an
// open recording does not grow with its length.
//
// The file is best effort: where no temporary file can be made or written,
// the records stay in memory, as they would without a directory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kiv/common/bytes.h"
#include "kiv/common/error.h"

namespace kiv::mcap {

class RecordSpill {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  // The file is made in `directory` on the first full block, or in the
  // system's temporary directory when that fails. Empty: memory only.
  explicit RecordSpill(std::string directory);
  ~RecordSpill();
  RecordSpill(const RecordSpill&) = delete;
  RecordSpill& operator=(const RecordSpill&) = delete;

  void append(ByteView bytes);
  // Hands every byte appended so far to `sink`, in order, in pieces of at most
  // a block. Fails on a read error of the file or the sink's first error.
  Result<void> replay(const std::function<Result<void>(ByteView)>& sink);
  // Bytes held in memory.
  std::size_t held() const noexcept { return memory_.size(); }

 private:
  bool open_file();
  void spill_block();

  std::string directory_;
  int fd_ = -1;
  bool unavailable_ = false;   // no file could be made: memory only
  std::uint64_t in_file_ = 0;  // bytes written to the file, from its start
  Bytes memory_;               // the bytes after those
  std::size_t next_spill_ = kBlockSize;  // memory size at which a block goes to the file
};

}  // namespace kiv::mcap
