#pragma once
// Owned references: a strong reference released when it goes out of scope
// (except in a thread that the interpreter is ending, see thread_end.h).

#include <utility>

#include "limited_api.h"
#include "thread_end.h"

namespace kiv::py {

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr && may_release_references()) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference to None.
inline PyObject* none() { return Py_NewRef(Py_None); }

// module.name, looked up on first use and kept in `kept` until the process
// ends (later changes to the module's attribute are not seen); borrowed, or
// nullptr with the error set.
inline PyObject* kept_attribute(PyObject*& kept, const char* module, const char* name) {
  if (kept == nullptr) {
    Ref found = Ref::steal(PyImport_ImportModule(module));
    if (!found) return nullptr;
    kept = PyObject_GetAttrString(found.get(), name);
  }
  return kept;
}

}  // namespace kiv::py
