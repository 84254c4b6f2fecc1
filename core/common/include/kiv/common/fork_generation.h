#pragma once
// The number of forks between the first process and this one. State that
// notes the generation it was made under can tell, after a fork, that a
// thread it refers to lives in another process: a child's generation differs
// from that of every process its memory came from.

#include <atomic>
#include <cstdint>

namespace kiv {

namespace detail {
extern std::atomic<std::uint32_t> g_fork_generation;
}  // namespace detail

// Registers the handler that counts forks, once per process; before the first
// generation is noted. A handler that cannot be registered is a Fault.
void count_forks();

inline std::uint32_t fork_generation() noexcept {
  return detail::g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace kiv
