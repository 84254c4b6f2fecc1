#pragma once
// Error values of the core libraries: an operation returns its result or an Error
// carrying the message text that the binding layer raises unchanged.

#include <expected>
#include <string>
#include <utility>

namespace kiv {

struct Error {
  std::string message;
  // The errno of the system call that failed, for the binding layer to raise
  // the matching OSError; 0 for every other failure.
  int system_error = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Cold: the paths that make an error are kept out of the way of the ones
// that do not, so a call that succeeds runs through fewer cache lines.
[[gnu::cold]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// A failed system call: its errno and what it says.
inline std::unexpected<Error> fail_system(int error, std::string message) {
  return std::unexpected(Error{std::move(message), error});
}

}  // namespace kiv
