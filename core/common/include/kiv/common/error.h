#pragma once
// Error values of the core libraries: an operation returns its result or an Error
// carrying the message text that the binding layer raises unchanged.

#include <expected>
#include <string>
#include <utility>

namespace kiv {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace kiv
