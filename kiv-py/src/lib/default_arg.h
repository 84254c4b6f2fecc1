#pragma once
// Parameters with a literal default in the text signature ("quality=85"). The
// default is read from the signature when the module is compiled, so the text
// that inspect.signature shows and the value a method uses cannot disagree.

#include <concepts>
#include <cstddef>
#include <limits>
#include <string_view>

#include "argument_conversion.h"
#include "signature.h"

namespace kiv::py {

// A parameter name given as a template argument: DefaultArg<T, kMethod, "quality">.
template <std::size_t N>
struct ParamName {
  char text[N]{};
  consteval ParamName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The default of `param` as an unsigned decimal literal of type T; any other
// text, a missing parameter or a value out of T's range fails to compile.
template <std::unsigned_integral T>
consteval T literal_default(const Signature& sig, std::string_view param) {
  std::size_t i = 0;
  while (i < sig.count && sig.params[i] != param) ++i;
  if (i == sig.count) throw "no such parameter in the text signature";
  const std::string_view text = sig.defaults[i];
  if (text.empty()) throw "the parameter has no default";
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw "the default is not an unsigned decimal literal";
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<T>::max()) throw "the default does not fit the parameter's type";
  }
  return static_cast<T>(value);
}

// The argument of a parameter with a literal default: that default when the
// caller omits it; a value given, None included, is converted as T requires.
template <std::unsigned_integral T, const MethodSpec& M, ParamName Name>
struct DefaultArg {
  T value = literal_default<T>(M.sig, Name.view());
};

template <std::unsigned_integral T, const MethodSpec& M, ParamName Name>
bool convert(PyObject* object, DefaultArg<T, M, Name>& out) {
  return object == nullptr || convert(object, out.value);
}

}  // namespace kiv::py
