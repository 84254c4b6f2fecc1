#include "argument_matching.h"

#include <string>
#include <vector>

#include "errors.h"
#include "kiv/common/strings.h"

namespace kiv::py {
namespace {

// One call's matching: the method's name for the messages and the slots to fill.
class Matching {
 public:
  Matching(std::string_view owner, std::string_view method, const Signature& sig, PyObject** slots)
      : owner_(owner), method_(method), sig_(sig), slots_(slots) {}

  // The first `given` parameters take the positional arguments.
  bool positional(std::size_t given) {
    if (given <= sig_.positional) return true;
    const char* verb = given == 1 ? "was" : "were";
    if (sig_.required == sig_.positional) {
      fail(str_cat(" takes ", sig_.positional, " positional arguments but ", given, ' ', verb, " given"));
    } else {
      fail(str_cat(" takes from ", sig_.required, " to ", sig_.positional, " positional arguments but ", given,
                   ' ', verb, " given"));
    }
    return false;
  }

  bool keyword(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return fail(" keywords must be strings");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return false;
    const std::string_view name(text, static_cast<std::size_t>(size));
    std::size_t index = 0;
    while (index < sig_.count && sig_.params[index] != name) ++index;
    if (index == sig_.count) return fail(str_cat(" got an unexpected keyword argument '", name, '\''));
    if (slots_[index] != nullptr) return fail(str_cat(" got multiple values for argument '", name, '\''));
    slots_[index] = value;
    return true;
  }

  // Every required parameter has its argument; the positional ones are
  // reported first, as the interpreter does.
  bool complete() {
    return all_given(0, sig_.positional, "positional") && all_given(sig_.positional, sig_.count, "keyword-only");
  }

 private:
  bool all_given(std::size_t from, std::size_t to, std::string_view kind) {
    std::vector<std::string_view> missing;
    for (std::size_t i = from; i < to; ++i)
      if (slots_[i] == nullptr && sig_.is_required(i)) missing.push_back(sig_.params[i]);
    if (missing.empty()) return true;
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      names += str_cat('\'', missing[i], '\'');
    }
    return fail(str_cat(" missing ", missing.size(), " required ", kind, ' ',
                        missing.size() == 1 ? "argument" : "arguments", ": ", names));
  }

  bool fail(std::string_view what) {
    raise(PyExc_TypeError, str_cat(owner_, '.', method_, "()", what));
    return false;
  }

  std::string_view owner_;
  std::string_view method_;
  const Signature& sig_;
  PyObject** slots_;
};

}  // namespace

bool match_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                     PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** slots) {
  Matching matching(owner, method, sig, slots);
  if (!matching.positional(nargs)) return false;
  for (std::size_t i = 0; i < sig.count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    const Py_ssize_t names = PyTuple_Size(kwnames);
    if (names < 0) return false;
    for (Py_ssize_t i = 0; i < names; ++i)
      if (!matching.keyword(PyTuple_GetItem(kwnames, i), args[nargs + static_cast<std::size_t>(i)])) return false;
  }
  return matching.complete();
}

bool match_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                     PyObject* args, PyObject* kwargs, PyObject** slots) {
  Matching matching(owner, method, sig, slots);
  const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
  if (given < 0) return false;
  const auto positional = static_cast<std::size_t>(given);
  if (!matching.positional(positional)) return false;
  for (std::size_t i = 0; i < sig.count; ++i)
    slots[i] = i < positional ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!matching.keyword(key, value)) return false;
  }
  return matching.complete();
}

}  // namespace kiv::py
