#include "kiv/action_bus/action_bus.h"

#include <algorithm>
#include <utility>

namespace kiv::action_bus {

ActionBus::ActionBus(std::uint32_t capacity)
    : capacity_(std::max<std::uint32_t>(capacity, 1)), entries_(capacity_) {}

void ActionBus::write(Bytes data) {
  Bytes dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_) dropped = entries_.pop_front();
  entries_.push_back(std::move(data));
}

std::optional<Bytes> ActionBus::read() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.pop_front();
}

bool ActionBus::is_empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

}  // namespace kiv::action_bus
