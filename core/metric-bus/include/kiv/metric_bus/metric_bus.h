#pragma once
// MetricBus: the control loop's store of latency figures (milliseconds). Guards
// and pipeline stages each keep a rolling history of the last 64 values and the
// latest value; per guard layer, push_guard sums the values of the current cycle
// and commit_cycle turns the sums into one history value per layer.
//
// Four maps under four mutexes. Only commit_cycle holds two at once, always
// layer_sums before layer_history; every other operation holds one at a time.
// Queries copy under the lock and hand back independent values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/common/ring.h"

namespace kiv::metric_bus {

inline constexpr std::size_t kHistoryCapacity = 64;

struct MetricSeries {
  Ring<double> history;  // oldest at the front; never empty
  double latest;
};

// Hash that lets the maps be searched with a string_view, without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct MetricSnapshot {
  NameMap<double> stages;                        // latest per stage
  std::unordered_map<std::uint8_t, double> layers;  // newest committed sum per layer
  NameMap<double> guards;                        // latest per guard
};

class MetricBus {
 public:
  // Recording. Any name (the empty one too) and any value (NaN too) is stored.
  void push(std::string_view guard_name, double value);
  void push_guard(std::string_view guard_name, std::uint8_t layer, double value);
  void push_stage(std::string_view stage, double value);
  void commit_cycle();
  void clear();

  // Queries of the guard series; nothing for an unknown name.
  std::optional<double> latest(std::string_view guard_name) const;
  std::optional<double> mean(std::string_view guard_name) const;
  // NaN values are skipped; a history of NaN alone gives -inf.
  std::optional<double> max(std::string_view guard_name) const;
  NameMap<double> all_latest() const;
  std::vector<std::string> guard_names() const;
  // Each map copied in its own lock section: point-in-time per map only.
  MetricSnapshot snapshot() const;

  // The committed history of one layer, oldest first (empty when unknown).
  std::vector<double> layer_history(std::uint8_t layer) const;

 private:
  using SeriesMap = NameMap<MetricSeries>;
  static void append(std::mutex& mutex, SeriesMap& map, std::string_view name, double value);

  mutable std::mutex guards_mutex_;
  SeriesMap guards_;
  mutable std::mutex stages_mutex_;
  SeriesMap stages_;
  mutable std::mutex layer_sums_mutex_;
  std::unordered_map<std::uint8_t, double> layer_sums_;
  mutable std::mutex layer_history_mutex_;
  std::unordered_map<std::uint8_t, Ring<double>> layer_history_;
};

}  // namespace kiv::metric_bus
