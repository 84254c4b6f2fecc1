#pragma once
// Text signatures: what a docstring's head says about a class or a method. The
// signature names the parameters that argument matching uses, and the checks at
// compile time hold it against the body that implements it.

#include <array>
#include <cstddef>
#include <string_view>

namespace kiv::py {

inline constexpr std::size_t kMaxParams = 6;

// What the text signature at the head of a docstring says: "name($self, a, b=None)"
// for a method, "Class(a, b)" for a class. Parameters shown with a default
// ("=None", "=85") are optional; every other parameter is required. Those
// before a bare "*" may be given by position or by name (an optional one is
// never followed by a required one), those after it only by name. An omitted
// optional argument reaches its conversion as nullptr.
struct Signature {
  std::string_view name;
  std::array<std::string_view, kMaxParams> params{};
  std::array<std::string_view, kMaxParams> defaults{};  // the text after '=', empty when required
  std::size_t count = 0;
  std::size_t positional = 0;  // the parameters before "*": all of them without one
  std::size_t required = 0;    // the required ones among those, which come first

  constexpr bool is_required(std::size_t i) const { return defaults[i].empty(); }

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
    bool keyword_only = false;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item == "$self") continue;
      if (item == "*") {
        if (keyword_only) throw "a second '*'";
        keyword_only = true;
        sig.positional = sig.count;
        continue;
      }
      const auto equals = item.find('=');
      const bool optional = equals != std::string_view::npos;
      if (!keyword_only && !optional && sig.count != sig.required) throw "required parameter after an optional one";
      if (sig.count == kMaxParams) throw "too many parameters";
      if (optional) {
        sig.defaults[sig.count] = trim(item.substr(equals + 1));
        if (sig.defaults[sig.count].empty()) throw "a default without its text";
        item = trim(item.substr(0, equals));
      }
      sig.params[sig.count++] = item;
      if (!keyword_only && !optional) ++sig.required;
    }
    if (!keyword_only) sig.positional = sig.count;
    else if (sig.positional == sig.count) throw "a '*' with no parameter after it";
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

}  // namespace kiv::py
