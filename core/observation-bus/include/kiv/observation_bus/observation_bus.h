#pragma once
// ObservationBus: a bounded history of byte strings (pickled observations).
// Writers append and push out the oldest entry when full; readers copy the
// newest entry or the last n without removing anything. A reader-writer lock
// lets several readers copy at once.

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "kiv/common/bytes.h"
#include "kiv/common/ring.h"

namespace kiv {

class ObservationBus {
 public:
  // Reserves room for `capacity` entries; throws std::bad_alloc when it cannot.
  // A capacity of 0 keeps the single newest entry, while capacity() stays 0.
  explicit ObservationBus(std::size_t capacity);

  void write(Bytes data);
  // Copy of the newest entry, or nothing when the bus is empty.
  std::optional<Bytes> read_latest() const;
  // Copies of the last min(n, len()) entries, oldest first.
  std::vector<Bytes> read_window(std::size_t n) const;
  std::size_t len() const;
  bool is_empty() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  Ring<Bytes> ring_;  // guarded by mutex_
};

}  // namespace kiv
