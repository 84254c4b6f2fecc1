#pragma once
// Argument matching: the call's positional and keyword arguments assigned to the
// parameters of a text signature, with the interpreter's own error wording.

#include <cstddef>
#include <string_view>

#include "limited_api.h"
#include "signature.h"

namespace kiv::py {

// Fills slots[i] with a borrowed reference to the argument of parameter i, or
// nullptr for an omitted optional parameter. Raises TypeError in the
// interpreter's wording, naming "<owner>.<method>()", on a mismatch.
//
// A fast call: args[0..nargs) positional, then one value per name in the
// kwnames tuple (nullptr when there are none).
bool match_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                     PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** slots);
// A call with an argument tuple and a keyword dict (either may be nullptr):
// constructors, whose __new__ has no fast-call form in the 3.11 stable ABI.
bool match_arguments(std::string_view owner, std::string_view method, const Signature& sig,
                     PyObject* args, PyObject* kwargs, PyObject** slots);

}  // namespace kiv::py
