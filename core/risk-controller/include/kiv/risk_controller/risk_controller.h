#pragma once
// RiskController: a risk level computed afresh on every query from two sliding
// windows of cycle outcomes (clamped, rejected) and a latched emergency flag.
// Each window has its own mutex and the two are never held together; the flag
// is an atomic read and written without either.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kiv/common/ring.h"

namespace kiv::risk_controller {

namespace risk_level {
inline constexpr std::uint8_t kNormal = 0;
inline constexpr std::uint8_t kElevated = 1;
inline constexpr std::uint8_t kCritical = 2;
inline constexpr std::uint8_t kEmergency = 3;
}  // namespace risk_level

struct RiskStats {
  std::uint32_t window_size;  // entries now in the clamp window
  std::uint32_t clamp_count;
  std::uint32_t reject_count;
  std::uint32_t clamp_threshold;
  std::uint32_t reject_threshold;
  std::uint8_t risk_level;
  bool is_emergency;
};

class RiskController {
 public:
  // Reserves room for `window_samples` outcomes in each window; throws
  // std::bad_alloc when it cannot. A window of 0 keeps the newest outcome.
  RiskController(std::uint32_t window_samples, std::uint32_t clamp_threshold,
                 std::uint32_t reject_threshold);

  // Appends to the clamp window, then to the reject window, each under its own lock.
  void record(bool was_clamped, bool was_rejected);
  std::uint8_t risk_level() const;
  bool is_emergency() const;
  void trigger_emergency();
  void clear_emergency();
  // Not one snapshot: each field comes from its own lock section.
  RiskStats stats() const;

 private:
  struct Window {
    mutable std::mutex mutex;
    Ring<bool> outcomes;  // guarded by mutex; oldest at the front
    explicit Window(std::size_t room) : outcomes(room) {}
  };
  void append(Window& window, bool outcome);
  static std::uint32_t count(const Window& window);

  const std::uint32_t window_samples_;
  const std::uint32_t clamp_threshold_;
  const std::uint32_t reject_threshold_;
  std::atomic<bool> emergency_{false};
  Window clamp_window_;
  Window reject_window_;
};

}  // namespace kiv::risk_controller
