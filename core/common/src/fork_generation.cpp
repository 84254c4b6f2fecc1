#include "kiv/common/fork_generation.h"

#include <pthread.h>

#include "kiv/common/fault.h"
#include "kiv/common/strings.h"

namespace kiv {

namespace detail {
std::atomic<std::uint32_t> g_fork_generation{0};
}  // namespace detail

void count_forks() {
  static const bool registered = [] {
    const auto in_child = [] { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); };
    if (const int error = pthread_atfork(nullptr, nullptr, in_child); error != 0)
      throw Fault(str_cat("failed to register the fork counter: ", system_error_text(error)));
    return true;
  }();
  (void)registered;
}

}  // namespace kiv
