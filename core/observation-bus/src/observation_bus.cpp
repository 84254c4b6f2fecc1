#include "kiv/observation_bus/observation_bus.h"

#include <utility>

namespace kiv::observation_bus {

ObservationBus::ObservationBus(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

void ObservationBus::write(ByteView data) {
  std::unique_lock lock(mutex_);
  Bytes entry;
  if (ring_.size() >= capacity_ && !ring_.empty()) entry = ring_.pop_front();
  entry.assign(data.begin(), data.end());
  ring_.push_back(std::move(entry));
}

std::size_t ObservationBus::len() const {
  std::shared_lock lock(mutex_);
  return ring_.size();
}

bool ObservationBus::is_empty() const { return len() == 0; }

}  // namespace kiv::observation_bus
