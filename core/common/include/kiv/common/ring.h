#pragma once
// Ring: a double-ended queue over one contiguous block whose room is reserved up
// front, so a bounded buffer never allocates in steady state. It grows (doubling)
// only when pushed while full, which bounded users do only at capacity 0.
//
// Reservation allocates address space without touching it; a reservation that
// cannot be made throws std::bad_alloc, which callers report as out-of-memory.

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace kiv {

template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(std::size_t capacity) { reserve(capacity); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Ring() { release(); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  // i-th element counted from the front (oldest).
  T& operator[](std::size_t i) noexcept { return data_[slot(i)]; }
  const T& operator[](std::size_t i) const noexcept { return data_[slot(i)]; }
  T& front() noexcept { return (*this)[0]; }
  T& back() noexcept { return (*this)[size_ - 1]; }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == capacity_) grow();
    std::construct_at(data_ + slot(size_), std::move(value));
    ++size_;
  }

  // Precondition: not empty.
  T pop_front() {
    T value = std::move(data_[head_]);
    drop_front();
    return value;
  }

  // Precondition: not empty.
  void drop_front() noexcept {
    std::destroy_at(data_ + head_);
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --size_;
  }

  void clear() noexcept {
    while (size_ != 0) drop_front();
    head_ = 0;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const Ring* ring, std::size_t index) : ring_(ring), index_(index) {}
    reference operator*() const { return (*ring_)[index_]; }
    pointer operator->() const { return &(*ring_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++index_;
      return copy;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const Ring* ring_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::size_t slot(std::size_t i) const noexcept {
    std::size_t s = head_ + i;
    return s >= capacity_ ? s - capacity_ : s;
  }

  void reserve(std::size_t capacity) {
    if (capacity == 0) return;
    std::allocator<T> alloc;
    // allocate() throws std::bad_array_new_length (a std::bad_alloc) past max_size().
    data_ = alloc.allocate(capacity);
    capacity_ = capacity;
  }

  void grow() {
    std::size_t bigger = capacity_ == 0 ? 1 : capacity_ * 2;
    Ring next(bigger);
    while (!empty()) next.push_back(pop_front());
    *this = std::move(next);
  }

  void release() noexcept {
    if (data_ == nullptr) return;
    clear();
    std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kiv
