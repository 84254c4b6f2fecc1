#include "kiv/metric_bus/metric_bus.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kiv::metric_bus {
namespace {

// Drops the oldest value at capacity, so the room reserved up front is reused.
void push_bounded(Ring<double>& history, double value) {
  if (history.size() >= kHistoryCapacity) history.drop_front();
  history.push_back(value);
}

template <class Map>
Map take(std::mutex& mutex, Map& map) {
  std::lock_guard lock(mutex);
  return std::exchange(map, Map{});
}

template <class Read>
auto read_series(std::mutex& mutex, const NameMap<MetricSeries>& map, std::string_view name, Read read)
    -> std::optional<double> {
  std::lock_guard lock(mutex);
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return read(it->second);
}

NameMap<double> latest_of(std::mutex& mutex, const NameMap<MetricSeries>& map) {
  NameMap<double> out;
  std::lock_guard lock(mutex);
  out.reserve(map.size());
  for (const auto& [name, series] : map) out.emplace(name, series.latest);
  return out;
}

}  // namespace

void MetricBus::append(std::mutex& mutex, SeriesMap& map, std::string_view name, double value) {
  std::lock_guard lock(mutex);
  if (auto it = map.find(name); it != map.end()) {
    push_bounded(it->second.history, value);
    it->second.latest = value;
    return;
  }
  MetricSeries series{Ring<double>(kHistoryCapacity), value};
  series.history.push_back(value);
  map.emplace(std::string(name), std::move(series));
}

void MetricBus::push(std::string_view guard_name, double value) {
  append(guards_mutex_, guards_, guard_name, value);
}

void MetricBus::push_guard(std::string_view guard_name, std::uint8_t layer, double value) {
  append(guards_mutex_, guards_, guard_name, value);
  std::lock_guard lock(layer_sums_mutex_);
  layer_sums_[layer] += value;  // a new layer starts from 0.0
}

void MetricBus::push_stage(std::string_view stage, double value) {
  append(stages_mutex_, stages_, stage, value);
}

void MetricBus::commit_cycle() {
  // layer_sums stays locked from the first read to the last reset, so a
  // concurrent push_guard falls wholly into this cycle or the next.
  std::lock_guard sums_lock(layer_sums_mutex_);
  std::lock_guard history_lock(layer_history_mutex_);
  for (auto& [layer, sum] : layer_sums_) {
    auto it = layer_history_.find(layer);
    if (it == layer_history_.end()) it = layer_history_.emplace(layer, Ring<double>(kHistoryCapacity)).first;
    push_bounded(it->second, sum);
    sum = 0.0;
  }
}

void MetricBus::clear() {
  // Each map in its own lock section; the entries are freed after the unlock.
  take(guards_mutex_, guards_);
  take(stages_mutex_, stages_);
  take(layer_sums_mutex_, layer_sums_);
  take(layer_history_mutex_, layer_history_);
}

std::optional<double> MetricBus::latest(std::string_view guard_name) const {
  return read_series(guards_mutex_, guards_, guard_name,
                     [](const MetricSeries& series) { return series.latest; });
}

std::optional<double> MetricBus::mean(std::string_view guard_name) const {
  return read_series(guards_mutex_, guards_, guard_name, [](const MetricSeries& series) {
    double sum = 0.0;
    for (double v : series.history) sum += v;
    return sum / static_cast<double>(series.history.size());
  });
}

std::optional<double> MetricBus::max(std::string_view guard_name) const {
  return read_series(guards_mutex_, guards_, guard_name, [](const MetricSeries& series) {
    double m = -std::numeric_limits<double>::infinity();
    for (double x : series.history) {
      if (std::isnan(m)) m = x;
      else if (!std::isnan(x)) m = std::fmax(m, x);
    }
    return m;
  });
}

NameMap<double> MetricBus::all_latest() const { return latest_of(guards_mutex_, guards_); }

std::vector<std::string> MetricBus::guard_names() const {
  std::vector<std::string> names;
  std::lock_guard lock(guards_mutex_);
  names.reserve(guards_.size());
  for (const auto& entry : guards_) names.push_back(entry.first);
  return names;
}

MetricSnapshot MetricBus::snapshot() const {
  MetricSnapshot snapshot;
  snapshot.stages = latest_of(stages_mutex_, stages_);
  {
    std::lock_guard lock(layer_history_mutex_);
    for (const auto& [layer, history] : layer_history_)
      if (!history.empty()) snapshot.layers.emplace(layer, history.back());
  }
  snapshot.guards = latest_of(guards_mutex_, guards_);
  return snapshot;
}

std::vector<double> MetricBus::layer_history(std::uint8_t layer) const {
  std::lock_guard lock(layer_history_mutex_);
  const auto it = layer_history_.find(layer);
  if (it == layer_history_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace kiv::metric_bus
