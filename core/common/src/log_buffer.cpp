#include "kiv/common/log_buffer.h"

#include <utility>

namespace kiv::log {

RecordBuffer::RecordBuffer(std::size_t capacity) : capacity_(capacity) { records_.reserve(capacity); }

RecordBuffer::Taken RecordBuffer::take() {
  // The room for the next records is made outside the lock.
  std::vector<OwnedRecord> fresh;
  fresh.reserve(capacity_);
  Taken taken;
  std::lock_guard lock(mutex_);
  taken.records = std::exchange(records_, std::move(fresh));
  taken.dropped = std::exchange(dropped_, 0);
  asked_ = false;
  return taken;
}

void RecordBuffer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// The lock is taken in before_fork() and released in the after_fork
// functions, by the same thread, across the fork.
void RecordBuffer::before_fork() { mutex_.lock(); }

void RecordBuffer::after_fork_in_parent() { mutex_.unlock(); }

void RecordBuffer::after_fork_in_child() {
  records_.clear();
  dropped_ = 0;
  asked_ = false;
  mutex_.unlock();
}

}  // namespace kiv::log
