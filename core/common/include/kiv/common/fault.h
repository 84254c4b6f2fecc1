#pragma once
// Internal faults: a violated assumption of native code (a thread that cannot be
// started, a state the code takes to be impossible). Unlike an Error it is not an
// outcome of the operation; it is thrown and turned into the module's dedicated
// fault exception by the binding layer's trap, with the place where it arose.

#include <source_location>
#include <stdexcept>
#include <string>

namespace kiv {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace kiv
