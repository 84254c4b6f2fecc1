#include "kiv/observation_bus/observation_bus.h"

#include <mutex>
#include <utility>

namespace kiv {

ObservationBus::ObservationBus(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

void ObservationBus::write(Bytes data) {
  Bytes dropped;  // freed after the lock is released
  std::unique_lock lock(mutex_);
  if (ring_.size() >= capacity_ && !ring_.empty()) dropped = ring_.pop_front();
  ring_.push_back(std::move(data));
}

std::optional<Bytes> ObservationBus::read_latest() const {
  std::shared_lock lock(mutex_);
  if (ring_.empty()) return std::nullopt;
  return ring_.back();
}

std::vector<Bytes> ObservationBus::read_window(std::size_t n) const {
  std::shared_lock lock(mutex_);
  std::size_t skip = n >= ring_.size() ? 0 : ring_.size() - n;
  std::vector<Bytes> out;
  out.reserve(ring_.size() - skip);
  for (std::size_t i = skip; i < ring_.size(); ++i) out.push_back(ring_[i]);
  return out;
}

std::size_t ObservationBus::len() const {
  std::shared_lock lock(mutex_);
  return ring_.size();
}

bool ObservationBus::is_empty() const { return len() == 0; }

}  // namespace kiv
