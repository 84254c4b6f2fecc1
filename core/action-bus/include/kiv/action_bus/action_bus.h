#pragma once
// ActionBus: a bounded first-in-first-out queue of byte strings (pickled actions).
// With capacity 1 it is a latest-wins slot: a write replaces the unread entry.
// Safe for any number of writers and readers; every operation holds one mutex.

#include <cstdint>
#include <mutex>
#include <optional>

#include "kiv/common/bytes.h"
#include "kiv/common/ring.h"

namespace kiv::action_bus {

class ActionBus {
 public:
  // A requested capacity of 0 is stored as 1. The room for `capacity` entries is
  // reserved now; throws std::bad_alloc when it cannot be.
  explicit ActionBus(std::uint32_t capacity);

  // Appends the entry; when the queue is full its oldest entry is dropped first.
  void write(Bytes data);
  // Removes and returns the oldest entry, or nothing when the queue is empty.
  std::optional<Bytes> read();
  bool is_empty() const;
  std::uint32_t capacity() const noexcept { return capacity_; }

 private:
  const std::uint32_t capacity_;
  mutable std::mutex mutex_;
  Ring<Bytes> entries_;  // guarded by mutex_
};

}  // namespace kiv::action_bus
