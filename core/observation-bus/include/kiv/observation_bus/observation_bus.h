#pragma once
// ObservationBus: a bounded history of byte strings (pickled observations).
// Writers append and push out the oldest entry when full; readers look at the
// newest entry or the last n without removing anything. A reader-writer lock
// lets several readers look at once.

#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "kiv/common/bytes.h"
#include "kiv/common/ring.h"

namespace kiv::observation_bus {

class ObservationBus {
 public:
  // Reserves room for `capacity` entries; throws std::bad_alloc when it cannot.
  // A capacity of 0 keeps the single newest entry, while capacity() stays 0.
  explicit ObservationBus(std::size_t capacity);

  // Appends a copy of `data`, into the storage of the entry it pushes out when
  // the bus is full, so a full bus does not allocate for entries no larger.
  void write(ByteView data);

  // The readers hand the stored bytes to `visit(ByteView)` under the shared
  // lock, so that a caller copies them once, straight to where it needs them.
  // A visit that returns false stops the read; the readers return false then.
  //
  // visit(newest entry); false when the bus is empty.
  template <class Visit>
  bool read_latest(Visit&& visit) const {
    std::shared_lock lock(mutex_);
    return !ring_.empty() && visit(ByteView(ring_.back()));
  }
  // start(count), then visit(entry) for each of the last count = min(n, len())
  // entries, oldest first.
  template <class Start, class Visit>
  bool read_window(std::size_t n, Start&& start, Visit&& visit) const {
    std::shared_lock lock(mutex_);
    const std::size_t skip = n >= ring_.size() ? 0 : ring_.size() - n;
    if (!start(ring_.size() - skip)) return false;
    for (std::size_t i = skip; i < ring_.size(); ++i)
      if (!visit(ByteView(ring_[i]))) return false;
    return true;
  }

  std::size_t len() const;
  bool is_empty() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  Ring<Bytes> ring_;  // guarded by mutex_
};

}  // namespace kiv::observation_bus
