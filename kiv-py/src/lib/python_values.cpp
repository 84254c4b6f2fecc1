#include "python_values.h"

namespace kiv::py::values {

Walk::Walk(unsigned max_depth) : max_depth_(max_depth), pending_(kept_pending()) {
  // Shrunk back after a value with very many dict entries.
  if (pending_.capacity() > 4096) pending_ = {};
  pending_.clear();  // a walk that gave up leaves its entries behind
}

std::vector<Walk::Pending>& Walk::kept_pending() {
  thread_local std::vector<Pending> pending;
  return pending;
}

}  // namespace kiv::py::values
