// Python class ActionBus: the latest-wins slot of validated actions, which are
// stored pickled so the core never holds Python objects.

#include "classes.h"
#include "kiv/action_bus/action_bus.h"
#include "kiv/common/strings.h"
#include "pickle.h"

namespace kiv::py {
namespace {

using action_bus::ActionBus;

constexpr ClassSpec kClass{
    "ActionBus(capacity)\n--\n\n"
    "SPSC queue for validated actions (latest-wins with capacity=1).\n\n"
    "Constructor: ``ActionBus(capacity: int)``"};
constexpr MethodSpec kWrite{kClass, "write($self, data)\n--\n\n"};
constexpr MethodSpec kRead{kClass, "read($self)\n--\n\n"};
constexpr MethodSpec kIsEmpty{kClass, "is_empty($self)\n--\n\n"};

PyMethodDef kMethods[] = {
    method<kWrite, ActionBus>([](ActionBus& bus, PyObject* data) -> PyObject* {
      auto pickled = pickle_dumps(data);  // a failed pickle leaves the queue untouched
      if (!pickled) return nullptr;
      bus.write(Bytes(pickled->view.begin(), pickled->view.end()));
      return none();
    }),
    method<kRead, ActionBus>([](ActionBus& bus) -> PyObject* {
      auto entry = bus.read();  // removed even if unpickling fails
      return entry ? pickle_loads(*entry) : none();
    }),
    method<kIsEmpty, ActionBus>([](ActionBus& bus) { return bus.is_empty(); }),
    {},
};

}  // namespace

PyTypeObject* action_bus_type() {
  return class_type<ActionBus>(
      kClass,
      {
          .construct = constructor<kClass, ActionBus>(
              [](std::uint32_t capacity) { return std::make_unique<ActionBus>(capacity); }),
          .repr = repr<ActionBus>(
              [](ActionBus& bus) { return str_cat("ActionBus(empty=", bus.is_empty(), ')'); }),
          .methods = kMethods,
      });
}

}  // namespace kiv::py
