#pragma once
// A bounded buffer of log records between the threads that log and one
// thread that delivers them (the Python module's delivery thread hands them
// to Python's logging). Logging threads never wait for the delivery: a full
// or closed buffer drops the record and counts it. The delivering thread
// waits in take_waiting() until there is something to take.

#include <condition_variable>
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
  // or closed; wakes the thread waiting to take. Never waits for a taker.
  void push(const Record& record);

  struct Taken {
    std::vector<OwnedRecord> records;  // in the order they were pushed
    std::uint64_t dropped = 0;         // records dropped since the last take
    bool empty() const noexcept { return records.empty() && dropped == 0; }
  };
  // Takes the records kept and the count of those dropped, without waiting.
  Taken take();
  // Waits until there is something to take, or until stop_waiting(); then
  // takes it. Empty only once asked to stop with nothing left.
  Taken take_waiting();
  // Ends the current and every later take_waiting() as soon as nothing is
  // left to take.
  void stop_waiting();

  // No delivery will come any more (the interpreter is ending): later pushes
  // only count. Records still kept can be taken.
  void close();

  // Around fork(): hold the lock in the forking thread, so that the child
  // gets it unlocked whatever other threads were doing, then release it. The
  // child starts empty, with nothing counted and no taker stopped: the
  // records kept belong to the parent, which delivers them, and the parent's
  // taker is not in the child.
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  std::vector<OwnedRecord> room() const;
  Taken take_locked(std::vector<OwnedRecord> fresh);

  std::mutex mutex_;
  std::condition_variable arrived_;
  const std::size_t capacity_;
  std::vector<OwnedRecord> records_;  // guarded by mutex_, like the fields below
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
};

}  // namespace kiv::log
