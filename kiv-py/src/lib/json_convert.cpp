#include "json_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::py {
namespace {

// No Python code runs during the walk (only exact built-in types are looked
// at), so the borrowed references it holds stay valid throughout.
class Walk {
 public:
  explicit Walk(unsigned max_depth) : max_depth_(max_depth) {}

  bool convert(PyObject* object, unsigned depth, json::Value& out) {
    // `out` is null on entry; values are built in place in it.
    if (object == Py_None) return true;
    if (object == Py_True || object == Py_False) {
      out.storage().emplace<bool>(object == Py_True);
      return true;
    }
    if (PyUnicode_CheckExact(object)) {
      std::string_view text;
      if (!utf8(object, text)) return false;
      out.storage().emplace<std::string>(text);
      return true;
    }
    if (PyFloat_CheckExact(object)) {
      // json.dumps writes repr(), which reads back to the same double.
      const double value = PyFloat_AsDouble(object);
      if (!std::isfinite(value)) return false;
      out.storage().emplace<double>(value);
      return true;
    }
    if (PyLong_CheckExact(object)) return integer(object, out);
    if (PyList_CheckExact(object)) return list(object, depth + 1, out);
    if (PyDict_CheckExact(object)) return dict(object, depth + 1, out);
    return false;
  }

 private:
  // The reader keeps non-negative integers unsigned and negative ones signed;
  // beyond 64 bits it makes a float, which is left to that road.
  static bool integer(PyObject* object, json::Value& out) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      if (value == -1 && PyErr_Occurred()) return cleared();
      if (value >= 0) {
        out.storage().emplace<std::uint64_t>(static_cast<std::uint64_t>(value));
      } else {
        out.storage().emplace<std::int64_t>(value);
      }
      return true;
    }
    if (overflow < 0) return false;
    const unsigned long long big = PyLong_AsUnsignedLongLong(object);
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return cleared();
    out.storage().emplace<std::uint64_t>(big);
    return true;
  }

  // UTF-8 of a str; a surrogate code point (which the text road pairs up or
  // refuses) or a failed allocation sends the object down that road instead.
  static bool utf8(PyObject* object, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return cleared();
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }

  static bool cleared() {
    PyErr_Clear();
    return false;
  }

  bool list(PyObject* object, unsigned depth, json::Value& out) {
    if (depth > max_depth_) return false;
    const Py_ssize_t size = PyList_Size(object);
    if (size < 0) return cleared();
    auto& items = out.storage().emplace<json::Array>(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!convert(PyList_GetItem(object, i), depth, items[static_cast<std::size_t>(i)])) return false;
    }
    return true;
  }

  bool dict(PyObject* object, unsigned depth, json::Value& out) {
    if (depth > max_depth_) return false;
    // Keys sorted first, so that the object is filled by appending.
    std::vector<std::pair<std::string_view, PyObject*>> entries;
    entries.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(PyDict_Size(object), 0)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      std::string_view name;
      if (!PyUnicode_CheckExact(key) || !utf8(key, name)) return false;
      entries.emplace_back(name, value);
    }
    // Byte order, compared inline: the keys are short and differ early.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const std::size_t n = std::min(a.first.size(), b.first.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (a.first[i] != b.first[i])
          return static_cast<unsigned char>(a.first[i]) < static_cast<unsigned char>(b.first[i]);
      }
      return a.first.size() < b.first.size();
    });
    auto& members = out.storage().emplace<json::Object>();
    members.reserve(entries.size());
    for (const auto& [name, item] : entries) {
      if (!convert(item, depth, members.set(std::string(name), json::Value()))) return false;
    }
    return true;
  }

  unsigned max_depth_;
};

}  // namespace

std::optional<json::Value> json_value_of_builtins(PyObject* object, unsigned max_depth) {
  json::Value value;
  if (!Walk(max_depth).convert(object, 0, value)) return std::nullopt;
  return value;
}

Ref json_dumps(PyObject* object) {
  static PyObject* dumps = nullptr;  // looked up once, kept until the process ends
  if (dumps == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule("json"));
    if (!module) return {};
    dumps = PyObject_GetAttrString(module.get(), "dumps");
    if (dumps == nullptr) return {};
  }
  return Ref::steal(PyObject_CallFunctionObjArgs(dumps, object, nullptr));
}

}  // namespace kiv::py
