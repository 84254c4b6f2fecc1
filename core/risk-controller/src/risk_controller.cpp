#include "kiv/risk_controller/risk_controller.h"

namespace kiv::risk_controller {

RiskController::RiskController(std::uint32_t window_samples, std::uint32_t clamp_threshold,
                               std::uint32_t reject_threshold)
    : window_samples_(window_samples),
      clamp_threshold_(clamp_threshold),
      reject_threshold_(reject_threshold),
      clamp_window_(window_samples),
      reject_window_(window_samples) {}

void RiskController::append(Window& window, bool outcome) {
  std::lock_guard lock(window.mutex);
  // Trim before the append, one entry at most: a window of 0 keeps the newest.
  if (window.outcomes.size() >= window_samples_ && !window.outcomes.empty())
    window.outcomes.drop_front();
  window.outcomes.push_back(outcome);
}

std::uint32_t RiskController::count(const Window& window) {
  std::lock_guard lock(window.mutex);
  std::uint32_t n = 0;
  for (bool outcome : window.outcomes) n += outcome ? 1 : 0;
  return n;
}

void RiskController::record(bool was_clamped, bool was_rejected) {
  append(clamp_window_, was_clamped);
  append(reject_window_, was_rejected);
}

std::uint8_t RiskController::risk_level() const {
  if (emergency_.load()) return risk_level::kEmergency;
  const std::uint64_t rejects = count(reject_window_);
  const std::uint64_t clamps = count(clamp_window_);
  // In 64 bits the product cannot wrap: a threshold past 1431655765 makes it unreachable.
  if (rejects >= 3 * std::uint64_t{reject_threshold_}) return risk_level::kCritical;
  if (rejects >= reject_threshold_) return risk_level::kElevated;
  if (clamps >= clamp_threshold_) return risk_level::kElevated;
  return risk_level::kNormal;
}

bool RiskController::is_emergency() const { return emergency_.load(); }

void RiskController::trigger_emergency() { emergency_.store(true); }

void RiskController::clear_emergency() { emergency_.store(false); }

RiskStats RiskController::stats() const {
  RiskStats stats{};
  stats.clamp_count = count(clamp_window_);
  stats.reject_count = count(reject_window_);
  {
    std::lock_guard lock(clamp_window_.mutex);
    stats.window_size = static_cast<std::uint32_t>(clamp_window_.outcomes.size());
  }
  stats.clamp_threshold = clamp_threshold_;
  stats.reject_threshold = reject_threshold_;
  stats.risk_level = risk_level();
  stats.is_emergency = emergency_.load();
  return stats;
}

}  // namespace kiv::risk_controller
