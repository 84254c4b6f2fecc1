#include "record_topics.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/fault.h"
#include "kiv/common/json_walk.h"
#include "python_values.h"

namespace kiv::py {
namespace {

using serializer_bus::Key;
using serializer_bus::kKeyNames;

// The keys the messages read, as interned str made on first use and kept, so
// that a look-up builds no str and hashes nothing; nullptr with the error set
// when they cannot be made.
PyObject* const* key_objects() {
  static std::array<PyObject*, kKeyNames.size()> keys{};
  static bool made = false;
  if (!made) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The names are literals, so their views end in a NUL.
      if (keys[i] == nullptr) keys[i] = PyUnicode_InternFromString(kKeyNames[i].data());
      if (keys[i] == nullptr) return nullptr;
    }
    made = true;
  }
  return keys.data();
}

// The topic writer's input over Python values that the walk of Python values
// has taken whole (so no value read here is declined or runs Python code):
// each read as the exact reader reads json.dumps's text of it.
class RecordInput {
 public:
  using Value = PyObject*;  // borrowed; nullptr is absent

  explicit RecordInput(PyObject* const* keys) : keys_(keys) {}

  static bool is_null(Value v) { return v == Py_None; }
  static bool is_object(Value v) { return v != nullptr && PyDict_CheckExact(v); }
  static bool is_array(Value v) { return v != nullptr && values::is_sequence(v); }
  static bool is_string(Value v) { return v != nullptr && PyUnicode_CheckExact(v); }

  static bool cycle_number(Value v) {
    values::Integer n;
    return v != nullptr && values::integer(v, n) && !n.negative;
  }
  static bool number(Value v) { return v != nullptr && (PyLong_CheckExact(v) || PyFloat_CheckExact(v)); }
  static std::optional<std::int64_t> layer_number(Value v) {
    values::Integer n;
    if (v == nullptr || !values::integer(v, n)) return std::nullopt;
    if (n.negative) return n.i;
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n.u);
  }

  // A dict of str keys compares them by their text alone: no Python code runs.
  Value find(Value object, Key key) const {
    if (!is_object(object)) return nullptr;
    return PyDict_GetItemWithError(object, keys_[static_cast<std::size_t>(key)]);
  }
  static Value find_named(Value object, Value name) { return PyDict_GetItemWithError(object, name); }

  template <class F>
  static void items(Value array, F&& each) {
    const std::size_t n = values::sequence_size(array);
    for (std::size_t i = 0; i < n; ++i) {
      if (!each(values::sequence_item(array, i))) return;
    }
  }
  template <class F>
  static void entries(Value object, F&& each) {
    values::dict_entries(object, [&](std::string_view key, PyObject* value) {
      each(key, value);
      return true;
    });
  }

  Result<void> write(Value v, std::string& out) {
    json::TextOut text(out);
    // The record was walked whole before: this walk cannot decline.
    if (!walk_.value(v, text, {}, 1) || !text.ok()) throw Fault("a value of a walked record was declined");
    return {};
  }

 private:
  PyObject* const* keys_;
  values::Walk walk_;
};

}  // namespace

DirectWrite write_record_topics(PyObject* record, unsigned max_depth, serializer_bus::TopicTexts& out,
                                Error& error) {
  {
    json::CheckOut check;
    if (!values::Walk(max_depth).value(record, check, {}, 1)) return DirectWrite::kDeclined;
  }
  PyObject* const* keys = key_objects();
  if (keys == nullptr) return DirectWrite::kPyError;
  RecordInput in(keys);
  auto written = serializer_bus::TopicWriter<RecordInput>(in).write_topics(record, out);
  if (!written) {
    error = std::move(written.error());
    return DirectWrite::kFailed;
  }
  return DirectWrite::kWritten;
}

}  // namespace kiv::py
