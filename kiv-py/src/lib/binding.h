#pragma once
// The binding conventions that every class of kiv_native uses, over CPython's
// limited API (stable ABI 3.11):
//  - text signatures parsed from the docstrings, which drive argument matching
//    with the interpreter's wording;
//  - argument conversions chosen by the parameter types of a method's body;
//  - result conversions, error mapping and the __repr__ text helpers;
//  - the internal-fault trap around every entry point;
//  - class creation from a type spec, once per process.
// A class file declares its methods as (spec, body) pairs; the body receives the
// core object and converted native arguments and never touches argument tuples.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_LIMITED_API) || Py_LIMITED_API != 0x030B0000
#error "kiv_native is built against the stable ABI of CPython 3.11"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/common/bytes.h"
#include "kiv/common/error.h"
#include "kiv/common/fault.h"

namespace kiv::py {

// ---------------------------------------------------------------------------
// Owned references

// Owns one strong reference; releases it when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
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
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference to None.
inline PyObject* none() { return Py_NewRef(Py_None); }

// Name of an object's type, as Python shows it ("int", "bytearray").
std::string type_name(PyObject* object);

// ---------------------------------------------------------------------------
// Errors and the internal-fault trap

// Raises `type` with the error's message text; returns nullptr for the caller to return.
PyObject* raise(PyObject* type, const Error& error);
PyObject* raise(PyObject* type, std::string_view message);

// The dedicated internal-fault exception class: derived directly from
// BaseException so that generic `except Exception` handlers do not swallow it.
// Created on first use, it lives for the rest of the process.
PyObject* internal_fault_type();

// Reports the fault with its source location on standard error and sets the
// internal-fault exception with the message (or a fixed text when it is empty).
void raise_internal_fault(std::string_view message, const std::source_location& where);

// Runs an entry point's body. A C++ exception escaping it becomes the Python
// error: out-of-memory becomes MemoryError, anything else an internal fault.
template <class R, class Body>
R trap(R on_error, Body&& body,
       std::source_location where = std::source_location::current()) noexcept {
  try {
    return body();
  } catch (const Fault& fault) {
    raise_internal_fault(fault.what(), fault.where());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what(), where);
  } catch (...) {
    raise_internal_fault({}, where);
  }
  return on_error;
}

// A fault during teardown cannot be raised to anyone: it goes to the
// interpreter's unraisable-exception hook, reported against `context`.
template <class Body>
void trap_unraisable(PyObject* context, Body&& body) noexcept {
  if (trap(0, [&] {
        body();
        return 1;
      }) == 0)
    PyErr_WriteUnraisable(context);
}

// ---------------------------------------------------------------------------
// Text signatures

inline constexpr std::size_t kMaxParams = 6;

// What the text signature at the head of a docstring says: "name($self, a, b=None)"
// for a method, "Class(a, b)" for a class. Parameters shown with a default
// ("=None", "=85") are optional and must come last; every other parameter is
// required. An omitted optional argument reaches its conversion as nullptr.
struct Signature {
  std::string_view name;
  std::array<std::string_view, kMaxParams> params{};
  std::array<std::string_view, kMaxParams> defaults{};  // the text after '=', empty when required
  std::size_t count = 0;
  std::size_t required = 0;

  static constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  static constexpr Signature parse(std::string_view doc) {
    Signature sig;
    const auto open = doc.find('(');
    const auto close = doc.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      throw "docstring must start with a text signature";
    sig.name = doc.substr(0, open);
    std::string_view list = doc.substr(open + 1, close - open - 1);
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item == "$self") continue;
      const auto equals = item.find('=');
      const bool optional = equals != std::string_view::npos;
      if (!optional && sig.count != sig.required) throw "required parameter after an optional one";
      if (sig.count == kMaxParams) throw "too many parameters";
      if (optional) {
        sig.defaults[sig.count] = trim(item.substr(equals + 1));
        item = trim(item.substr(0, equals));
      }
      sig.params[sig.count++] = item;
      if (!optional) ++sig.required;
    }
    return sig;
  }
};

// A NUL-terminated copy of a name (after an optional prefix), for the C
// structures of the type spec.
struct CName {
  std::array<char, 48> text{};
  constexpr explicit CName(std::string_view name, std::string_view prefix = {}) {
    if (prefix.size() + name.size() >= text.size()) throw "name too long";
    std::size_t n = 0;
    for (char c : prefix) text[n++] = c;
    for (char c : name) text[n++] = c;
  }
  constexpr const char* c_str() const { return text.data(); }
};

// A class: its docstring with the constructor's text signature ("Class(a, b)\n--\n\n...").
struct ClassSpec {
  const char* doc;
  Signature sig;
  CName full_name;     // "builtins.<Class>": the classes present themselves as builtins
  bool has_docstring;  // false when nothing follows the signature
  constexpr explicit ClassSpec(const char* docstring)
      : doc(docstring), sig(Signature::parse(docstring)), full_name(sig.name, "builtins."),
        has_docstring(!std::string_view(docstring).ends_with("\n--\n\n")) {}
};

// A method of a class: its docstring, which starts with the text signature.
struct MethodSpec {
  std::string_view owner;  // class name
  const char* doc;         // stored on the method object
  Signature sig;
  CName name;
  constexpr MethodSpec(const ClassSpec& owner_class, const char* docstring)
      : owner(owner_class.sig.name), doc(docstring), sig(Signature::parse(docstring)),
        name(sig.name) {}
};

// A read-only property.
struct PropertySpec {
  const char* name;
  const char* doc;  // nullptr for none
};

// ---------------------------------------------------------------------------
// Argument matching and conversion

// Fills slots[i] with a borrowed reference to the argument of parameter i, or
// nullptr for an omitted optional parameter. Raises TypeError in the
// interpreter's wording, naming "<owner>.<method>()", on a mismatch.
bool match_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                     PyObject* args, PyObject* kwargs, PyObject** slots);

// An argument read in place from a `bytes` object (or a subclass), valid for the call.
struct BytesArg {
  ByteView view;
};

// Conversions of one argument. Each returns false with the Python error set.
bool convert(PyObject* object, double& out);
bool convert(PyObject* object, bool& out);
bool convert(PyObject* object, std::uint8_t& out);
bool convert(PyObject* object, std::uint32_t& out);
bool convert(PyObject* object, std::uint64_t& out);
bool convert(PyObject* object, std::string_view& out);  // valid while the argument lives
bool convert(PyObject* object, BytesArg& out);
bool convert(PyObject* object, Bytes& out);  // any sequence of ints 0..255, copied
inline bool convert(PyObject* object, PyObject*& out) {
  out = object;
  return true;
}
template <class T>
bool convert(PyObject* object, std::optional<T>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  return convert(object, out.emplace());
}

// Re-raises a failed conversion's TypeError (that class exactly) as
// "argument '<name>': <message>" with the original attached as its cause.
void name_argument_in_type_error(std::string_view param);

// Copies a sequence of ints 0..255 (bytes, bytearray, list of ints, ...) into an
// owned byte string; a str or a non-sequence raises TypeError.
std::optional<Bytes> copy_byte_sequence(PyObject* object);

// ---------------------------------------------------------------------------
// Result conversions

inline PyObject* to_py(PyObject* object) { return object; }  // already a new reference
inline PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
PyObject* to_py(T value) {
  return PyLong_FromUnsignedLongLong(value);
}
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
PyObject* to_py(T value) {
  return PyLong_FromLongLong(value);
}
inline PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(ByteView bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}
inline PyObject* to_py(const Bytes& bytes) { return to_py(ByteView(bytes)); }
// A byte string returned as a list of ints 0..255 instead of `bytes`.
struct ByteList {
  Bytes bytes;
};
PyObject* to_py(const ByteList& list);
template <class... T>
PyObject* to_py(const std::tuple<T...>& items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(T))));
  if (!tuple) return nullptr;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      PyObject* item = to_py(std::get<I>(items));
      if (item == nullptr) return false;
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(I), item);  // steals item
      return true;
    }() && ...);
  }(std::index_sequence_for<T...>{});
  return ok ? tuple.release() : nullptr;
}
template <class T>
PyObject* to_py(const std::optional<T>& value) {
  return value ? to_py(*value) : none();
}
template <class T>
PyObject* to_py(const std::vector<T>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// Sets dict[key] = value, taking over the new reference `value`; false on error.
bool dict_set(PyObject* dict, const char* key, PyObject* value);
bool dict_set(PyObject* dict, std::string_view key, PyObject* value);

// ---------------------------------------------------------------------------
// Instances

template <class Core>
struct Instance {
  PyObject_HEAD
  std::unique_ptr<Core> core;  // owned for the instance's whole life, never replaced
  std::size_t shared_access;   // method calls currently using the instance
};

// The type object of each class, set once when the class is created.
template <class Core>
struct ClassOf {
  static inline PyTypeObject* type = nullptr;
  static inline std::string_view name;
};

// Shared access to an instance for the length of one call. All-ones is the
// exclusive mark, which no operation takes.
template <class Core>
class Access {
 public:
  static constexpr std::size_t kExclusive = ~std::size_t{0};

  // Checks that `self` is an instance of the class; TypeError otherwise.
  static std::optional<Access> of(PyObject* self) {
    if (ClassOf<Core>::type == nullptr || !PyObject_TypeCheck(self, ClassOf<Core>::type)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                   type_name(self).c_str(), std::string(ClassOf<Core>::name).c_str());
      return std::nullopt;
    }
    auto* instance = reinterpret_cast<Instance<Core>*>(self);
    if (instance->shared_access == kExclusive - 1) throw Fault("shared-access counter exhausted");
    if (instance->shared_access == kExclusive) throw Fault("instance is held exclusively");
    return Access(instance);
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  Access(Access&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  ~Access() {
    if (instance_ != nullptr) --instance_->shared_access;
  }
  Core& operator*() const { return *instance_->core; }

 private:
  explicit Access(Instance<Core>* instance) : instance_(instance) { ++instance_->shared_access; }
  Instance<Core>* instance_;
};

// An argument that must be an instance of another class of this module.
template <class Core>
struct InstanceArg {
  Core* core = nullptr;
};
template <class Core>
bool convert(PyObject* object, InstanceArg<Core>& out) {
  if (ClassOf<Core>::type == nullptr || !PyObject_TypeCheck(object, ClassOf<Core>::type)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                 type_name(object).c_str(), std::string(ClassOf<Core>::name).c_str());
    return false;
  }
  out.core = reinterpret_cast<Instance<Core>*>(object)->core.get();
  return true;
}

// ---------------------------------------------------------------------------
// Entry points

namespace detail {

template <class F>
struct Lambda : Lambda<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Lambda<R (C::*)(A...) const> {
  using Result = R;
  using Params = std::tuple<A...>;
};

template <class Body, class... Values>
PyObject* result_of(Body&& body, Values&&... values) {
  using R = std::invoke_result_t<Body, Values...>;
  if constexpr (std::is_void_v<R>) {
    std::forward<Body>(body)(std::forward<Values>(values)...);
    return none();
  } else {
    return to_py(std::forward<Body>(body)(std::forward<Values>(values)...));
  }
}

// Matches and converts the arguments of `params` (value types), then calls
// `then(values...)`.
template <class... P, class Then>
PyObject* with_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                         PyObject* args, PyObject* kwargs, Then&& then) {
  std::array<PyObject*, sizeof...(P) + 1> slots{};
  if (!match_arguments(owner, method, sig, args, kwargs, slots.data())) return nullptr;
  std::tuple<P...> values;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      if (convert(slots[I], std::get<I>(values))) return true;
      name_argument_in_type_error(sig.params[I]);
      return false;
    }() && ...);
  }(std::index_sequence_for<P...>{});
  if (!ok) return nullptr;
  return std::apply([&](P&... v) { return then(std::move(v)...); }, values);
}

template <class Core, class Body, class Params>
struct MethodCall;
template <class Core, class Body, class Self, class... P>
struct MethodCall<Core, Body, std::tuple<Self, P...>> {
  static_assert(std::is_same_v<Self, Core&>, "a method body takes the core object first");
  static constexpr std::size_t arity = sizeof...(P);
  static PyObject* run(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_arguments<std::decay_t<P>...>(
        spec.owner, spec.sig.name, spec.sig, args, kwargs,
        [&](std::decay_t<P>... values) -> PyObject* {
          auto access = Access<Core>::of(self);
          if (!access) return nullptr;
          return result_of(Body{}, **access, std::move(values)...);
        });
  }
};

template <class Core, class Body, class Params>
struct ConstructorCall;
template <class Core, class Body, class... P>
struct ConstructorCall<Core, Body, std::tuple<P...>> {
  static constexpr std::size_t arity = sizeof...(P);
  static PyObject* run(const ClassSpec& spec, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return with_arguments<std::decay_t<P>...>(
        spec.sig.name, "__new__", spec.sig, args, kwargs,
        [&](std::decay_t<P>... values) -> PyObject* {
          std::unique_ptr<Core> core = Body{}(std::move(values)...);
          if (!core) return nullptr;
          auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
          PyObject* self = alloc(type, 0);
          if (self == nullptr) return nullptr;  // the core object is released with `core`
          auto* instance = reinterpret_cast<Instance<Core>*>(self);
          std::construct_at(&instance->core, std::move(core));
          instance->shared_access = 0;
          return self;
        });
  }
};

template <class Core, class Body>
using MethodOf = MethodCall<Core, Body, typename Lambda<Body>::Params>;
template <class Core, class Body>
using ConstructorOf = ConstructorCall<Core, Body, typename Lambda<Body>::Params>;

}  // namespace detail

// A method entry for a PyMethodDef table. The body is a captureless lambda
// `(Core&, converted args...) -> result`; its parameter types select the
// conversions, and its result is converted back (void gives None; a PyObject*
// is returned as is, nullptr meaning an error is set).
template <const MethodSpec& M, class Core, class Body>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return trap<PyObject*>(nullptr,
                         [&] { return detail::MethodOf<Core, Body>::run(M, self, args, kwargs); });
}

template <const MethodSpec& M, class Core, class Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return trap<PyObject*>(nullptr,
                         [&] { return detail::MethodOf<Core, Body>::run(M, self, nullptr, nullptr); });
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  // Casting through void(*)(void) is the sanctioned way to store another
  // calling convention in a PyMethodDef.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

template <const MethodSpec& M, class Core, class Body>
PyMethodDef method(Body) {
  static_assert(M.sig.count == detail::MethodOf<Core, Body>::arity,
                "the text signature and the method body disagree on the parameters");
  if constexpr (detail::MethodOf<Core, Body>::arity == 0) {
    return {M.name.c_str(), as_cfunction(&noargs_entry<M, Core, Body>), METH_NOARGS, M.doc};
  } else {
    return {M.name.c_str(), as_cfunction(&method_entry<M, Core, Body>), METH_VARARGS | METH_KEYWORDS,
            M.doc};
  }
}

// A read-only property; the body is `(Core&) -> result`.
template <class Core, class Body>
PyObject* getter_entry(PyObject* self, void*) {
  return trap<PyObject*>(nullptr, [&]() -> PyObject* {
    auto access = Access<Core>::of(self);
    if (!access) return nullptr;
    return detail::result_of(Body{}, **access);
  });
}

template <const PropertySpec& P, class Core, class Body>
PyGetSetDef property(Body) {
  return {P.name, &getter_entry<Core, Body>, nullptr, P.doc, nullptr};
}

// __repr__: the body is `(Core&) -> std::string`.
template <class Core, class Body>
PyObject* repr_entry(PyObject* self) {
  return trap<PyObject*>(nullptr, [&]() -> PyObject* {
    auto access = Access<Core>::of(self);
    if (!access) return nullptr;
    return to_py(std::string(Body{}(**access)));
  });
}

template <class Core, class Body>
reprfunc repr(Body) {
  return &repr_entry<Core, Body>;
}

// __len__: the body is `(Core&) -> unsigned`; a length beyond Py_ssize_t is OverflowError.
template <class Core, class Body>
Py_ssize_t len_entry(PyObject* self) {
  return trap<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    auto access = Access<Core>::of(self);
    if (!access) return -1;
    auto n = Body{}(**access);
    if (n > static_cast<std::make_unsigned_t<Py_ssize_t>>(PY_SSIZE_T_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "length does not fit in a signed size");
      return -1;
    }
    return static_cast<Py_ssize_t>(n);
  });
}

template <class Core, class Body>
lenfunc length(Body) {
  return &len_entry<Core, Body>;
}

// Constructor: the body takes the converted arguments and returns the new core
// object as std::unique_ptr<Core> (nullptr with a Python error set on failure).
// The instance is allocated around the core object only once that exists.
template <const ClassSpec& C, class Core, class Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return trap<PyObject*>(nullptr,
                         [&] { return detail::ConstructorOf<Core, Body>::run(C, type, args, kwargs); });
}

template <const ClassSpec& C, class Core, class Body>
newfunc constructor(Body) {
  static_assert(C.sig.count == detail::ConstructorOf<Core, Body>::arity,
                "the text signature and the constructor body disagree on the parameters");
  return &new_entry<C, Core, Body>;
}

// Teardown: a core object with a shutdown() step (stopping a worker, disarming
// a watch thread) runs it first, with its faults sent to the unraisable hook.
template <class Core>
void dealloc_entry(PyObject* self) {
  auto* instance = reinterpret_cast<Instance<Core>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (requires(Core& core) { core.shutdown(); }) {
    // The type stands in for the dying instance, which must not be revived.
    if (instance->core) trap_unraisable(reinterpret_cast<PyObject*>(type), [&] { instance->core->shutdown(); });
  }
  std::destroy_at(&instance->core);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// What a class file provides to create its type.
struct ClassSlots {
  newfunc construct;
  reprfunc repr;
  PyMethodDef* methods;              // terminated by a zeroed entry
  PyGetSetDef* properties = nullptr;  // terminated by a zeroed entry
  lenfunc length = nullptr;
};

// Creates the class's type object from its spec, once per process; later calls
// return the same object (a borrowed reference that lives until process end).
PyTypeObject* create_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc,
                          const ClassSlots& slots);

template <class Core>
PyTypeObject* class_type(const ClassSpec& spec, const ClassSlots& slots) {
  if (ClassOf<Core>::type == nullptr) {
    PyTypeObject* type = create_type(spec, sizeof(Instance<Core>), &dealloc_entry<Core>, slots);
    if (type == nullptr) return nullptr;
    ClassOf<Core>::name = spec.sig.name;
    ClassOf<Core>::type = type;
  }
  return ClassOf<Core>::type;
}

}  // namespace kiv::py
