// Python class ObservationBus: the bounded observation history, stored pickled.
// A read copies each entry once, into a bytes object, under the core lock, and
// unpickles fresh objects from those after the lock is released.

#include <vector>

#include "classes.h"
#include "kiv/common/strings.h"
#include "kiv/observation_bus/observation_bus.h"
#include "pickle.h"

namespace kiv::py {
namespace {

using observation_bus::ObservationBus;

constexpr ClassSpec kClass{
    "ObservationBus(capacity)\n--\n\n"
    "Bounded ring buffer for sensor observations.\n\n"
    "Observations are serialised with ``pickle`` before being stored in the\n"
    "native ring buffer, and deserialised on read.  This keeps the hot path\n"
    "lock-free while remaining compatible with arbitrary Python objects.\n\n"
    "Constructor: ``ObservationBus(capacity: int)``"};
constexpr MethodSpec kWrite{kClass,
                            "write($self, data)\n--\n\n"
                            "Write one observation (any Python object) to the ring buffer."};
constexpr MethodSpec kReadLatest{
    kClass,
    "read_latest($self)\n--\n\n"
    "Return the most recently written observation, or None if the buffer is empty."};
constexpr MethodSpec kReadWindow{
    kClass,
    "read_window($self, n)\n--\n\n"
    "Return the last ``n`` observations in chronological order (oldest first)."};
constexpr MethodSpec kLen{kClass, "len($self)\n--\n\n"};
constexpr MethodSpec kIsEmpty{kClass, "is_empty($self)\n--\n\n"};
constexpr PropertySpec kCapacity{"capacity", nullptr};

// The entries are copied into bytes objects under the core lock: that runs no
// Python code (bytes are not tracked by the garbage collector, whose passes
// could run finalizers) and so cannot let another thread in. The list and the
// objects are made after the lock is released.
PyObject* read_window(const ObservationBus& bus, std::uint32_t n) {
  std::vector<Ref> copies;
  const bool copied = bus.read_window(
      n, [&](std::size_t count) { return copies.reserve(count), true; },
      [&](ByteView entry) { return static_cast<bool>(copies.emplace_back(Ref::steal(to_py(entry)))); });
  if (!copied) return nullptr;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(copies.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    PyObject* object = pickle_loads(copies[i].get());
    if (object == nullptr) return nullptr;  // objects made so far go with the list
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list.release();
}

PyMethodDef kMethods[] = {
    method<kWrite, ObservationBus>([](ObservationBus& bus, PyObject* data) -> PyObject* {
      auto pickled = pickle_dumps(data);  // a failed pickle leaves the bus untouched
      if (!pickled) return nullptr;
      bus.write(pickled->view);
      return none();
    }),
    method<kReadLatest, ObservationBus>([](ObservationBus& bus) -> PyObject* {
      Ref data;
      if (!bus.read_latest([&](ByteView entry) { return static_cast<bool>(data = Ref::steal(to_py(entry))); }))
        return PyErr_Occurred() ? nullptr : none();
      return pickle_loads(data.get());
    }),
    method<kReadWindow, ObservationBus>(
        [](ObservationBus& bus, std::uint32_t n) { return read_window(bus, n); }),
    method<kLen, ObservationBus>([](ObservationBus& bus) { return bus.len(); }),
    method<kIsEmpty, ObservationBus>([](ObservationBus& bus) { return bus.is_empty(); }),
    {},
};

PyGetSetDef kProperties[] = {
    property<kCapacity, ObservationBus>([](ObservationBus& bus) { return bus.capacity(); }),
    {},
};

}  // namespace

PyTypeObject* observation_bus_type() {
  return class_type<ObservationBus>(
      kClass,
      {
          .construct = constructor<kClass, ObservationBus>(
              [](std::uint32_t capacity) { return std::make_unique<ObservationBus>(capacity); }),
          .repr = repr<ObservationBus>([](ObservationBus& bus) {
            return str_cat("ObservationBus(len=", bus.len(), '/', bus.capacity(), ')');
          }),
          .methods = kMethods,
          .properties = kProperties,
          .length = length<ObservationBus>([](ObservationBus& bus) { return bus.len(); }),
      });
}

}  // namespace kiv::py
