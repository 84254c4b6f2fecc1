#pragma once
// A bounded buffer of log records between the threads that log and one that
// delivers them later (the Python module's sink keeps records here until the
// interpreter's main thread hands them to Python's logging). Logging threads
// never wait for the delivery: a full or closed buffer drops the record and
// counts it. The buffer asks for a delivery when its first record arrives,
// and again after each take.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/common/log.h"

namespace kiv::log {

struct OwnedRecord {
  Level level;
  std::string target;
  std::string message;
};

class RecordBuffer {
 public:
  explicit RecordBuffer(std::size_t capacity);
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // Keeps a copy of the record, or counts it dropped when the buffer is full
  // or closed. When no delivery has been asked for since the last take, calls
  // ask() under the buffer's lock (so that close() waits for it); ask returns
  // whether the delivery will happen, and false leaves the next push to ask
  // again.
  template <class Ask>
  void push(const Record& record, Ask&& ask) {
    OwnedRecord owned{record.level, std::string(record.target), std::string(record.message)};
    std::lock_guard lock(mutex_);
    if (closed_ || records_.size() >= capacity_) {
      ++dropped_;
    } else {
      records_.push_back(std::move(owned));
    }
    if (!closed_ && !asked_) asked_ = ask();
  }

  struct Taken {
    std::vector<OwnedRecord> records;  // in the order they were pushed
    std::uint64_t dropped = 0;         // records dropped since the last take
  };
  // Takes the records kept and the count of those dropped; the next push
  // asks for a delivery again.
  Taken take();

  // No delivery will come any more (the interpreter is ending): later pushes
  // only count. Records still kept can be taken.
  void close();

  // Around fork(): hold the lock in the forking thread, so that the child
  // gets it unlocked whatever other threads were doing, then release it. The
  // child starts empty, with nothing counted and nothing asked: the records
  // kept belong to the parent, which delivers them.
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  std::mutex mutex_;
  const std::size_t capacity_;
  std::vector<OwnedRecord> records_;  // guarded by mutex_, like the fields below
  std::uint64_t dropped_ = 0;
  bool asked_ = false;
  bool closed_ = false;
};

}  // namespace kiv::log
