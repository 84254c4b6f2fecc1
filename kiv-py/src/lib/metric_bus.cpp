// Python class MetricBus: the latency store. Queries copy out of the core under
// its locks; the Python objects are built after the locks are released.

#include <array>

#include "classes.h"
#include "kiv/common/strings.h"
#include "kiv/metric_bus/metric_bus.h"

namespace kiv::py {
namespace {

using metric_bus::MetricBus;
using metric_bus::MetricSnapshot;
using metric_bus::NameMap;

constexpr ClassSpec kClass{
    "MetricBus()\n--\n\n"
    "Per-guard latency / score metrics store with rolling history.\n\n"
    "Three aggregation tiers:\n"
    "  - Per-guard rolling history (push / push_guard)\n"
    "  - Pipeline-stage timing (push_stage): \"source\", \"policy\", \"guards\", \"sink\", \"total\"\n"
    "  - Per-layer guard sums (accumulated via push_guard, committed via commit_cycle)\n\n"
    "Typical call sequence per cycle:\n"
    "  1. push_guard(name, layer, ms)  \u2014 once per guard\n"
    "  2. push_stage(\"source\", ms) \u2026 push_stage(\"total\", ms)\n"
    "  3. commit_cycle()\n"
    "  4. snapshot() \u2192 dict for telemetry broadcast\n\n"
    "Constructor: ``MetricBus()``"};
constexpr MethodSpec kPush{kClass,
                           "push($self, guard_name, value)\n--\n\n"
                           "Record a guard latency (ms) without layer info.  Kept for backward compat;\n"
                           "prefer ``push_guard`` for new call-sites."};
constexpr MethodSpec kPushGuard{
    kClass,
    "push_guard($self, guard_name, layer, value_ms)\n--\n\n"
    "Record a guard latency (ms) and accumulate into the per-layer sum for\n"
    "the current cycle.  ``layer`` is the raw ``GuardLayer`` integer value."};
constexpr MethodSpec kPushStage{
    kClass,
    "push_stage($self, stage, value_ms)\n--\n\n"
    "Record a pipeline-stage latency (ms).\n"
    "Stage names: ``\"source\"``, ``\"policy\"``, ``\"guards\"``, ``\"sink\"``, ``\"total\"``."};
constexpr MethodSpec kCommit{
    kClass,
    "commit_cycle($self)\n--\n\n"
    "Atomically commit the current cycle's layer accumulators to history and\n"
    "reset them to zero.  Call exactly once per cycle after all push_guard /\n"
    "push_stage calls."};
constexpr MethodSpec kSnapshot{
    kClass,
    "snapshot($self)\n--\n\n"
    "Return a point-in-time snapshot of all metrics as a nested dict::\n\n"
    "  {\n"
    "    \"stages\": {\"source\": ms, \"policy\": ms, \"guards\": ms, \"sink\": ms, \"total\": ms},\n"
    "    \"layers\": {\"L0\": ms, \"L2\": ms, ...},   # only layers with data\n"
    "    \"guards\": {\"guard_name\": ms, ...},\n"
    "  }"};
constexpr MethodSpec kLatest{kClass, "latest($self, guard_name)\n--\n\n"};
constexpr MethodSpec kMean{kClass, "mean($self, guard_name)\n--\n\n"};
constexpr MethodSpec kMax{kClass, "max($self, guard_name)\n--\n\n"};
constexpr MethodSpec kAllLatest{kClass, "all_latest($self)\n--\n\n"};
constexpr MethodSpec kGuardNames{kClass, "guard_names($self)\n--\n\n"};
constexpr MethodSpec kClear{kClass, "clear($self)\n--\n\n"};

// A new dict of name -> float; nullptr with the error set on failure.
PyObject* latest_dict(const NameMap<double>& values) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : values)
    if (!dict_set(dict.get(), std::string_view(name), to_py(value))) return nullptr;
  return dict.release();
}

// The snapshot's fixed keys: the control loop asks for a snapshot every cycle.
KeptKey g_stages_key{"stages"};
KeptKey g_layers_key{"layers"};
KeptKey g_guards_key{"guards"};

// "L<layer>", made once per layer and kept.
PyObject* layer_key(std::uint8_t layer) {
  static std::array<PyObject*, 256> keys{};
  PyObject*& key = keys[layer];
  if (key == nullptr) key = PyUnicode_InternFromString(str_cat('L', unsigned{layer}).c_str());
  return key;
}

PyObject* snapshot_dict(const MetricSnapshot& snapshot) {
  Ref stages = Ref::steal(latest_dict(snapshot.stages));
  if (!stages) return nullptr;
  Ref layers = Ref::steal(PyDict_New());
  if (!layers) return nullptr;
  for (const auto& [layer, value] : snapshot.layers) {
    PyObject* key = layer_key(layer);
    if (key == nullptr) return nullptr;
    Ref sum = Ref::steal(to_py(value));
    if (!sum || PyDict_SetItem(layers.get(), key, sum.get()) < 0) return nullptr;
  }
  Ref guards = Ref::steal(latest_dict(snapshot.guards));
  if (!guards) return nullptr;
  Ref outer = Ref::steal(PyDict_New());
  if (!outer || !dict_set(outer.get(), g_stages_key, stages.release()) ||
      !dict_set(outer.get(), g_layers_key, layers.release()) ||
      !dict_set(outer.get(), g_guards_key, guards.release()))
    return nullptr;
  return outer.release();
}

PyMethodDef kMethods[] = {
    method<kPush, MetricBus>([](MetricBus& bus, std::string_view guard_name, double value) {
      bus.push(guard_name, value);
    }),
    method<kPushGuard, MetricBus>(
        [](MetricBus& bus, std::string_view guard_name, std::uint8_t layer, double value_ms) {
          bus.push_guard(guard_name, layer, value_ms);
        }),
    method<kPushStage, MetricBus>([](MetricBus& bus, std::string_view stage, double value_ms) {
      bus.push_stage(stage, value_ms);
    }),
    method<kCommit, MetricBus>([](MetricBus& bus) { bus.commit_cycle(); }),
    method<kSnapshot, MetricBus>([](MetricBus& bus) { return snapshot_dict(bus.snapshot()); }),
    method<kLatest, MetricBus>([](MetricBus& bus, std::string_view guard_name) { return bus.latest(guard_name); }),
    method<kMean, MetricBus>([](MetricBus& bus, std::string_view guard_name) { return bus.mean(guard_name); }),
    method<kMax, MetricBus>([](MetricBus& bus, std::string_view guard_name) { return bus.max(guard_name); }),
    method<kAllLatest, MetricBus>([](MetricBus& bus) { return latest_dict(bus.all_latest()); }),
    method<kGuardNames, MetricBus>([](MetricBus& bus) { return to_py(bus.guard_names()); }),
    method<kClear, MetricBus>([](MetricBus& bus) { bus.clear(); }),
    {},
};

}  // namespace

PyTypeObject* metric_bus_type() {
  return class_type<MetricBus>(
      kClass,
      {
          .construct = constructor<kClass, MetricBus>([] { return std::make_unique<MetricBus>(); }),
          .repr = repr<MetricBus>(
              [](MetricBus& bus) { return str_cat("MetricBus(guards=", bus.guard_names().size(), ')'); }),
          .methods = kMethods,
      });
}

}  // namespace kiv::py
