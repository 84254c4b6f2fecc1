#pragma once
// Entry points: the functions the interpreter calls for a class's constructor,
// methods, properties and slots. Each runs its body inside the internal-fault
// trap, matches and converts the arguments the body's parameter types ask for,
// and converts the body's result back. A class file declares its methods as
// (spec, body) pairs; the body receives the core object and native arguments.

#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "argument_conversion.h"
#include "argument_matching.h"
#include "errors.h"
#include "instance.h"
#include "limited_api.h"
#include "result_conversion.h"
#include "signature.h"

namespace kiv::py {
namespace detail {

template <class F>
struct Lambda : Lambda<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Lambda<R (C::*)(A...) const> {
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

// Converts the matched arguments (slots[i] for parameter i, nullptr for an
// omitted optional one) to the value types P, then calls `then(values...)`.
template <class... P, class Then>
PyObject* with_converted(const Signature& sig, PyObject* const* slots, Then&& then) {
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
  // A fast call: args[0..nargs) positional, then the values of the kwnames.
  static PyObject* run(const MethodSpec& spec, PyObject* self, PyObject* const* args, std::size_t nargs,
                       PyObject* kwnames) {
    // The usual call gives every parameter by position: its arguments are the
    // slots. A method with keyword-only parameters never takes that road.
    PyObject* const* slots = args;
    std::array<PyObject*, arity + 1> matched{};
    if (kwnames != nullptr || nargs != arity || spec.sig.positional != arity) [[unlikely]] {
      if (!match_arguments(spec.owner, spec.sig.name, spec.sig, args, nargs, kwnames, matched.data()))
        return nullptr;
      slots = matched.data();
    }
    return with_converted<std::decay_t<P>...>(
        spec.sig, slots, [&](std::decay_t<P>... values) -> PyObject* {
          Core* core = core_of<Core>(self);
          if (core == nullptr) return nullptr;
          return result_of(Body{}, *core, std::move(values)...);
        });
  }
};

template <class Core, class Body, class Params>
struct ConstructorCall;
template <class Core, class Body, class... P>
struct ConstructorCall<Core, Body, std::tuple<P...>> {
  static constexpr std::size_t arity = sizeof...(P);
  static PyObject* run(const ClassSpec& spec, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, arity + 1> slots{};
    if (!match_arguments(spec.sig.name, "__new__", spec.sig, args, kwargs, slots.data())) return nullptr;
    return with_converted<std::decay_t<P>...>(
        spec.sig, slots.data(), [&](std::decay_t<P>... values) -> PyObject* {
          std::unique_ptr<Core> core = Body{}(std::move(values)...);
          if (!core) return nullptr;
          auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
          PyObject* self = alloc(type, 0);
          if (self == nullptr) return nullptr;  // the core object is released with `core`
          std::construct_at(&reinterpret_cast<Instance<Core>*>(self)->core, std::move(core));
          return self;
        });
  }
};

template <class Core, class Body>
using MethodOf = MethodCall<Core, Body, typename Lambda<Body>::Params>;
template <class Core, class Body>
using ConstructorOf = ConstructorCall<Core, Body, typename Lambda<Body>::Params>;

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  // Casting through void(*)(void) is the sanctioned way to store another
  // calling convention in a PyMethodDef.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace detail

// A method entry for a PyMethodDef table. The body is a captureless lambda
// `(Core&, converted args...) -> result`; its parameter types select the
// conversions, and its result is converted back (void gives None; a PyObject*
// is returned as is, nullptr meaning an error is set). Methods with parameters
// use the fast-call convention (METH_FASTCALL | METH_KEYWORDS, stable since
// 3.10): the arguments arrive as an array, with no tuple or dict built per call.
template <const MethodSpec& M, class Core, class Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return trap<PyObject*>(nullptr, [&] {
    return detail::MethodOf<Core, Body>::run(M, self, args, static_cast<std::size_t>(nargs), kwnames);
  });
}

template <const MethodSpec& M, class Core, class Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return trap<PyObject*>(nullptr,
                         [&] { return detail::MethodOf<Core, Body>::run(M, self, nullptr, 0, nullptr); });
}

template <const MethodSpec& M, class Core, class Body>
PyMethodDef method(Body) {
  static_assert(M.sig.count == detail::MethodOf<Core, Body>::arity,
                "the text signature and the method body disagree on the parameters");
  if constexpr (detail::MethodOf<Core, Body>::arity == 0) {
    return {M.name.c_str(), detail::as_cfunction(&noargs_entry<M, Core, Body>), METH_NOARGS, M.doc};
  } else {
    return {M.name.c_str(), detail::as_cfunction(&method_entry<M, Core, Body>),
            METH_FASTCALL | METH_KEYWORDS, M.doc};
  }
}

// A read-only property; the body is `(Core&) -> result`.
template <class Core, class Body>
PyObject* getter_entry(PyObject* self, void*) {
  return trap<PyObject*>(nullptr, [&]() -> PyObject* {
    Core* core = core_of<Core>(self);
    if (core == nullptr) return nullptr;
    return detail::result_of(Body{}, *core);
  });
}

template <const PropertySpec& P, class Core, class Body>
PyGetSetDef property(Body) {
  return {P.name, &getter_entry<Core, Body>, nullptr, P.doc, nullptr};
}

// __repr__: the body is `(Core&) -> text`.
template <class Core, class Body>
PyObject* repr_entry(PyObject* self) {
  return trap<PyObject*>(nullptr, [&]() -> PyObject* {
    Core* core = core_of<Core>(self);
    if (core == nullptr) return nullptr;
    return to_py(std::string(Body{}(*core)));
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
    Core* core = core_of<Core>(self);
    if (core == nullptr) return -1;
    auto n = Body{}(*core);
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

// Teardown: the core object is destroyed (its destructor stops what it runs),
// then the memory of the instance is freed.
template <class Core>
void dealloc_entry(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<Instance<Core>*>(self)->core);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

}  // namespace kiv::py
