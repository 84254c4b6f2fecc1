// Python class WatchdogTimer: the deadline watchdog. Its watch threads never
// touch Python, so they keep watching while the caller holds the interpreter lock.

#include "classes.h"
#include "kiv/common/strings.h"
#include "kiv/watchdog/watchdog.h"

namespace kiv::py {
namespace {

using watchdog::WatchdogTimer;

constexpr ClassSpec kClass{
    "WatchdogTimer(deadline_ms)\n--\n\n"
    "Deadline watchdog running on a dedicated OS thread (outside the Python GIL).\n\n"
    "If ``ping()`` is not called within ``deadline_ms`` after ``arm()``, the\n"
    "emergency flag is set atomically.  The Python control loop must call\n"
    "``ping()`` once per cycle and check ``is_emergency()`` after ``step()``.\n\n"
    "Constructor: ``WatchdogTimer(deadline_ms: float)``"};
constexpr MethodSpec kArm{
    kClass, "arm($self)\n--\n\nArm (or re-arm) the watchdog.  Clears any previous emergency flag."};
constexpr MethodSpec kPing{
    kClass, "ping($self)\n--\n\nReset the deadline timer.  Must be called once per control cycle."};
constexpr MethodSpec kDisarm{kClass, "disarm($self)\n--\n\nDisarm without triggering emergency."};
constexpr MethodSpec kIsEmergency{
    kClass,
    "is_emergency($self)\n--\n\n"
    "True if the deadline was exceeded since the last arm()/clear_emergency()."};
constexpr MethodSpec kClearEmergency{
    kClass,
    "clear_emergency($self)\n--\n\n"
    "Clear the emergency flag (after a safe stop has been performed)."};
constexpr MethodSpec kElapsed{
    kClass,
    "elapsed_since_ping_ms($self)\n--\n\n"
    "Milliseconds elapsed since the last ping (for diagnostics)."};
constexpr PropertySpec kDeadline{"deadline_ms", "Configured deadline in milliseconds."};

PyMethodDef kMethods[] = {
    method<kArm, WatchdogTimer>([](WatchdogTimer& w) { w.arm(); }),
    method<kPing, WatchdogTimer>([](WatchdogTimer& w) { w.ping(); }),
    method<kDisarm, WatchdogTimer>([](WatchdogTimer& w) { w.disarm(); }),
    method<kIsEmergency, WatchdogTimer>([](WatchdogTimer& w) { return w.is_emergency(); }),
    method<kClearEmergency, WatchdogTimer>([](WatchdogTimer& w) { w.clear_emergency(); }),
    method<kElapsed, WatchdogTimer>([](WatchdogTimer& w) { return w.elapsed_since_ping_ms(); }),
    {},
};

PyGetSetDef kProperties[] = {
    property<kDeadline, WatchdogTimer>([](WatchdogTimer& w) { return w.deadline_ms(); }),
    {},
};

}  // namespace

PyTypeObject* watchdog_timer_type() {
  return class_type<WatchdogTimer>(
      kClass,
      {
          .construct = constructor<kClass, WatchdogTimer>(
              [](double deadline_ms) { return std::make_unique<WatchdogTimer>(deadline_ms); }),
          .repr = repr<WatchdogTimer>([](WatchdogTimer& w) {
            return str_cat("WatchdogTimer(deadline_ms=", w.deadline_ms(),
                           ", emergency=", w.is_emergency(), ')');
          }),
          .methods = kMethods,
          .properties = kProperties,
      });
}

}  // namespace kiv::py
