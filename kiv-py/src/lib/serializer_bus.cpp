// Python class SerializerBus: a record dict in, the nine topics' messages out as
// bytes. Records of plain built-in types are read by a direct walk; anything
// else goes through json.dumps and the exact JSON reader, whose errors it keeps.

#include "classes.h"
#include "json_convert.h"
#include "kiv/common/strings.h"
#include "kiv/serializer_bus/serializer_bus.h"

namespace kiv::py {
namespace {

constexpr unsigned kMaxDepth = 127;  // the record object is level 1

constexpr ClassSpec kClass{
    "SerializerBus()\n--\n\n"
    "High-performance JSON serializer for KIV cycle records.\n\n"
    "Serializes a CycleRecord dict to pre-serialized JSON messages (as bytes).\n"
    "No state; each call is independent.\n\n"
    "Constructor: ``SerializerBus()``\n\n"
    "Methods:\n"
    "  - serialize_cycle(record_dict: dict) -> dict  (returns topic -> bytes mapping)\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_native import SerializerBus\n"
    "serializer = SerializerBus()\n"
    "messages = serializer.serialize_cycle(record_dict)\n"
    "# messages = {\n"
    "#     \"/kiv/cycle\": b'{\"cycle_id\": ...}',\n"
    "#     \"/kiv/obs\": b'{\"cycle_id\": ...}',\n"
    "#     \"/kiv/action\": b'{\"cycle_id\": ...}',\n"
    "#     \"/kiv/L0\": [b'...', ...],\n"
    "#     ...\n"
    "# }\n"
    "```"};
constexpr MethodSpec kSerializeCycle{
    kClass,
    "serialize_cycle($self, record_dict)\n--\n\n"
    "Serialize a CycleRecord dict to pre-serialized JSON messages.\n\n"
    "Args:\n"
    "  record_dict: Dict representation of CycleRecord (from dataclasses.asdict())\n\n"
    "Returns:\n"
    "  Dict mapping topic name -> bytes (or list of bytes for /kiv/L0-L4)"};

PyObject* message_bytes(const std::string& text) {
  return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* topics_dict(const SerializerBus::Topics& topics) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  for (const auto& [topic, messages] : topics) {
    PyObject* value = nullptr;
    if (const auto* text = std::get_if<std::string>(&messages)) {
      value = message_bytes(*text);
    } else {
      const auto& texts = std::get<std::vector<std::string>>(messages);
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* item = message_bytes(texts[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
      }
      value = list.release();
    }
    if (!dict_set(result.get(), std::string_view(topic), value)) return nullptr;
  }
  return result.release();
}

PyMethodDef kMethods[] = {
    method<kSerializeCycle, SerializerBus>([](SerializerBus& bus, PyObject* record_dict) -> PyObject* {
      std::optional<json::Value> record = json_value_of_builtins(record_dict, kMaxDepth);
      if (!record) {
        Ref text = json_dumps(record_dict);
        if (!text) return nullptr;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (utf8 == nullptr) return nullptr;
        auto parsed = json::parse(std::string_view(utf8, static_cast<std::size_t>(size)), kMaxDepth);
        if (!parsed)
          return raise(PyExc_ValueError, str_cat("Failed to parse CycleRecord dict: ", parsed.error().message));
        record = std::move(*parsed);
      }
      auto topics = bus.serialize_cycle(*record);
      if (!topics) return raise(PyExc_RuntimeError, topics.error());
      return topics_dict(*topics);
    }),
    {},
};

}  // namespace

PyTypeObject* serializer_bus_type() {
  return class_type<SerializerBus>(
      kClass, {
                  .construct = constructor<kClass, SerializerBus>([] { return std::make_unique<SerializerBus>(); }),
                  .repr = repr<SerializerBus>([](SerializerBus&) { return std::string("SerializerBus()"); }),
                  .methods = kMethods,
              });
}

}  // namespace kiv::py
