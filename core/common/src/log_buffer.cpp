#include "kiv/common/log_buffer.h"

#include <memory>
#include <utility>

namespace kiv::log {

RecordBuffer::RecordBuffer(std::size_t capacity) : capacity_(capacity) { records_.reserve(capacity); }

void RecordBuffer::push(const Record& record) {
  OwnedRecord owned{record.level, std::string(record.target), std::string(record.message)};
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || records_.size() >= capacity_) {
      ++dropped_;
      first = dropped_ == 1 && records_.empty();
    } else {
      records_.push_back(std::move(owned));
      first = records_.size() == 1 && dropped_ == 0;
    }
  }
  // The taker sleeps only on an empty buffer, so only the first record wakes it.
  if (first) arrived_.notify_one();
}

RecordBuffer::Taken RecordBuffer::take_locked(std::vector<OwnedRecord> fresh) {
  Taken taken;
  taken.records = std::exchange(records_, std::move(fresh));
  taken.dropped = std::exchange(dropped_, 0);
  return taken;
}

// The room for the next records is made before the lock is taken, so that
// a logging thread never waits for an allocation.
std::vector<OwnedRecord> RecordBuffer::room() const {
  std::vector<OwnedRecord> fresh;
  fresh.reserve(capacity_);
  return fresh;
}

RecordBuffer::Taken RecordBuffer::take() {
  auto fresh = room();
  std::lock_guard lock(mutex_);
  if (records_.empty() && dropped_ == 0) return {};
  return take_locked(std::move(fresh));
}

RecordBuffer::Taken RecordBuffer::take_waiting() {
  auto fresh = room();
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return !records_.empty() || dropped_ != 0 || stopping_; });
  if (records_.empty() && dropped_ == 0) return {};
  return take_locked(std::move(fresh));
}

void RecordBuffer::stop_waiting() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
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
  closed_ = false;
  stopping_ = false;
  std::construct_at(&arrived_);  // a taker of the parent's is not in this process
  mutex_.unlock();
}

}  // namespace kiv::log
