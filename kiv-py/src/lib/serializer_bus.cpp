// Python class SerializerBus: a record dict in, the nine topics' messages out as
// bytes. Records of plain built-in types are written from the Python values
// directly; anything else goes through json.dumps and the exact JSON reader,
// whose errors it keeps.

#include <array>
#include <iterator>

#include "classes.h"
#include "json_convert.h"
#include "kiv/common/strings.h"
#include "kiv/serializer_bus/serializer_bus.h"
#include "kiv/serializer_bus/topic_writer.h"
#include "record_topics.h"

namespace kiv::py {
namespace {

using serializer_bus::SerializerBus;
using serializer_bus::Topic;
using serializer_bus::TopicTexts;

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

// The result's topic keys, made once and kept.
KeptKey g_topic_keys[] = {KeptKey("/kiv/cycle"), KeptKey("/kiv/obs"), KeptKey("/kiv/action"),
                          KeptKey("/kiv/L0"),    KeptKey("/kiv/L1"),  KeptKey("/kiv/L2"),
                          KeptKey("/kiv/L3"),    KeptKey("/kiv/L4"),  KeptKey("/kiv/latency")};
static_assert(std::size(g_topic_keys) == serializer_bus::kTopicNames.size());

// A new dict of topic -> bytes, or -> a list of bytes for the layer topics.
PyObject* topics_dict(const TopicTexts& texts) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  std::array<Ref, serializer_bus::kLayers> layers;
  std::array<Py_ssize_t, serializer_bus::kLayers> filled{};
  for (std::size_t n = 0; n < layers.size(); ++n) {
    layers[n] = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.layer_counts[n])));
    if (!layers[n]) return nullptr;
  }
  for (const TopicTexts::Message& m : texts.messages) {
    const std::string_view text = texts.message(m);
    PyObject* bytes = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (bytes == nullptr) return nullptr;
    const auto topic = static_cast<std::size_t>(m.topic);
    if (m.topic >= Topic::kL0 && m.topic <= Topic::kL4) {
      const std::size_t n = topic - static_cast<std::size_t>(Topic::kL0);
      PyList_SetItem(layers[n].get(), filled[n]++, bytes);  // steals bytes
    } else if (!dict_set(result.get(), g_topic_keys[topic], bytes)) {
      return nullptr;
    }
  }
  for (std::size_t n = 0; n < layers.size(); ++n) {
    if (!dict_set(result.get(), g_topic_keys[static_cast<std::size_t>(Topic::kL0) + n], layers[n].release()))
      return nullptr;
  }
  return result.release();
}

// The road of json.dumps and the exact reader, for whatever the direct walk declined.
PyObject* serialize_through_text(const SerializerBus& bus, PyObject* record_dict, TopicTexts& texts) {
  Ref text = json_dumps(record_dict);
  if (!text) return nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return nullptr;
  auto parsed = json::parse(std::string_view(utf8, static_cast<std::size_t>(size)), kMaxDepth);
  if (!parsed) return raise(PyExc_ValueError, str_cat("Failed to parse CycleRecord dict: ", parsed.error().message));
  if (auto written = bus.serialize_cycle(*parsed, texts); !written)
    return raise(PyExc_RuntimeError, written.error());
  return topics_dict(texts);
}

PyMethodDef kMethods[] = {
    method<kSerializeCycle, SerializerBus>([](SerializerBus& bus, PyObject* record_dict) -> PyObject* {
      // The texts live for this call only: making the result's objects may run
      // the garbage collector, and with it code that serializes again.
      TopicTexts texts;
      texts.text.reserve(8192);
      Error error;
      switch (write_record_topics(record_dict, kMaxDepth, texts, error)) {
        case DirectWrite::kWritten: return topics_dict(texts);
        case DirectWrite::kFailed: return raise(PyExc_RuntimeError, error);
        case DirectWrite::kPyError: return nullptr;
        case DirectWrite::kDeclined: break;
      }
      return serialize_through_text(bus, record_dict, texts);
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
