#pragma once
// For tests that fork a threaded process and then, in the child, allocate or
// start threads. glibc's allocator takes its locks around fork(), so its
// child finds them free; the allocators of AddressSanitizer and
// ThreadSanitizer do not, and a child may hang at random on a lock that a
// parent's thread held at the fork. Such tests skip in sanitized builds; the
// ordinary build runs them.

#include <gtest/gtest.h>

namespace kiv::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = false;
#endif
#else
inline constexpr bool kSanitizedAllocator = false;
#endif

}  // namespace kiv::testing

// Skips the test in a build whose allocator a forked child of a threaded
// process cannot use.
#define KIV_SKIP_WHERE_FORKED_CHILDREN_CANNOT_ALLOCATE()                                          \
  do {                                                                                            \
    if (::kiv::testing::kSanitizedAllocator)                                                      \
      GTEST_SKIP() << "a sanitizer's allocator takes no locks around fork(): a forked child of a " \
                      "threaded process may hang on one a parent's thread held";                  \
  } while (false)
