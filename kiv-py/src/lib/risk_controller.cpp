// Python class RiskController: the risk level of the recent cycle outcomes.

#include "classes.h"
#include "kiv/common/strings.h"
#include "kiv/risk_controller/risk_controller.h"

namespace kiv::py {
namespace {

using risk_controller::RiskController;
using risk_controller::RiskStats;

constexpr ClassSpec kClass{
    "RiskController(window_samples, clamp_threshold, reject_threshold)\n--\n\n"
    "Windowed risk aggregation.\n\n"
    "Maintains a sliding window of cycle outcomes and computes risk level:\n"
    "  0 = NORMAL, 1 = ELEVATED, 2 = CRITICAL, 3 = EMERGENCY.\n\n"
    "Constructor: ``RiskController(window_samples, clamp_threshold, reject_threshold)``"};
constexpr MethodSpec kRecord{kClass, "record($self, was_clamped, was_rejected)\n--\n\n"};
constexpr MethodSpec kRiskLevel{kClass, "risk_level($self)\n--\n\n"};
constexpr MethodSpec kIsEmergency{kClass, "is_emergency($self)\n--\n\n"};
constexpr MethodSpec kTrigger{kClass, "trigger_emergency($self)\n--\n\n"};
constexpr MethodSpec kClear{kClass, "clear_emergency($self)\n--\n\n"};
constexpr MethodSpec kStats{kClass, "stats($self)\n--\n\n"};

PyObject* stats_dict(const RiskStats& s) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!dict_set(dict.get(), "window_size", to_py(s.window_size)) ||
      !dict_set(dict.get(), "clamp_count", to_py(s.clamp_count)) ||
      !dict_set(dict.get(), "reject_count", to_py(s.reject_count)) ||
      !dict_set(dict.get(), "clamp_threshold", to_py(s.clamp_threshold)) ||
      !dict_set(dict.get(), "reject_threshold", to_py(s.reject_threshold)) ||
      !dict_set(dict.get(), "risk_level", to_py(s.risk_level)) ||
      !dict_set(dict.get(), "is_emergency", to_py(s.is_emergency)))
    return nullptr;
  return dict.release();
}

PyMethodDef kMethods[] = {
    method<kRecord, RiskController>([](RiskController& r, bool was_clamped, bool was_rejected) {
      r.record(was_clamped, was_rejected);
    }),
    method<kRiskLevel, RiskController>([](RiskController& r) { return r.risk_level(); }),
    method<kIsEmergency, RiskController>([](RiskController& r) { return r.is_emergency(); }),
    method<kTrigger, RiskController>([](RiskController& r) { r.trigger_emergency(); }),
    method<kClear, RiskController>([](RiskController& r) { r.clear_emergency(); }),
    method<kStats, RiskController>([](RiskController& r) { return stats_dict(r.stats()); }),
    {},
};

}  // namespace

PyTypeObject* risk_controller_type() {
  return class_type<RiskController>(
      kClass,
      {
          .construct = constructor<kClass, RiskController>(
              [](std::uint32_t window_samples, std::uint32_t clamp_threshold,
                 std::uint32_t reject_threshold) {
                // An unreservable window throws bad_alloc: MemoryError, no object.
                return std::make_unique<RiskController>(window_samples, clamp_threshold,
                                                        reject_threshold);
              }),
          .repr = repr<RiskController>([](RiskController& r) {
            const unsigned level = r.risk_level();
            return str_cat("RiskController(risk_level=", level, ", emergency=", r.is_emergency(), ')');
          }),
          .methods = kMethods,
      });
}

}  // namespace kiv::py
