#pragma once
// The classes of kiv_native: each function creates its class's type object on
// first call (once per process) and returns it, or nullptr with an error set.

#include "class_type.h"

namespace kiv::py {

PyTypeObject* observation_bus_type();
PyTypeObject* watchdog_timer_type();
PyTypeObject* risk_controller_type();
PyTypeObject* metric_bus_type();
PyTypeObject* action_bus_type();
PyTypeObject* image_writer_type();
PyTypeObject* image_hub_type();
PyTypeObject* mcap_writer_type();
PyTypeObject* serializer_bus_type();

}  // namespace kiv::py
