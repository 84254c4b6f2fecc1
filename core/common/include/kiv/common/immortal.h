#pragma once
// A value that is constructed on first use and never destroyed: for state
// that detached threads may still touch while static objects are being
// destroyed at process exit.

#include <utility>

namespace kiv {

template <class T>
union Immortal {
  T value;
  template <class... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
};

}  // namespace kiv
