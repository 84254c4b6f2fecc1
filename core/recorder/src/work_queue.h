#pragma once
// A bounded multi-producer, single-consumer queue with disconnection seen from
// both ends: when every Sender is gone the Receiver drains what is left and
// then reads Closed; when the Receiver is gone every send fails with Closed
// and the items still queued are discarded.
//
// One mutex and two condition variables around a ring whose room is taken
// once, so the queue never allocates after it is made; items are destroyed
// outside the lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kiv/common/ring.h"

namespace kiv::recorder {

enum class SendStatus { Sent, Full, Closed };
enum class ReceiveStatus { Received, TimedOut, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity_) : capacity(capacity_ == 0 ? 1 : capacity_), items(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  Ring<T> items;               // guarded by mutex
  std::size_t senders = 1;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender&) = delete;
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, unless the receiver is gone.
  SendStatus send(T item) {
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->items.size() < state_->capacity;
    });
    return push(lock, std::move(item));
  }

  // Waits for room until `deadline`; Full when it passes first.
  template <class Clock, class Duration>
  SendStatus send_until(T item, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    const bool room = state_->not_full.wait_until(lock, deadline, [&] {
      return !state_->receiver_alive || state_->items.size() < state_->capacity;
    });
    if (!room) return SendStatus::Full;
    return push(lock, std::move(item));
  }

  // Never waits: Full when the queue holds `capacity` items.
  SendStatus try_send(T item) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_alive && state_->items.size() >= state_->capacity) return SendStatus::Full;
    return push(lock, std::move(item));
  }

  // Gives up this end at once (as the destructor would).
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  SendStatus push(std::unique_lock<std::mutex>& lock, T&& item) {
    if (!state_->receiver_alive) return SendStatus::Closed;  // the item dies with the caller's copy
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() { release(); }

  // Waits at most `limit` for an item. Closed only once every sender is gone
  // and nothing is left.
  template <class Rep, class Period>
  ReceiveStatus receive_for(std::optional<T>& out, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->not_empty.wait_for(
        lock, limit, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!ready) return ReceiveStatus::TimedOut;
    if (state_->items.empty()) return ReceiveStatus::Closed;
    out.emplace(state_->items.pop_front());
    lock.unlock();
    state_->not_full.notify_one();
    return ReceiveStatus::Received;
  }

  // Closes the queue for the senders and discards what it holds.
  void release() {
    if (!state_) return;
    Ring<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      discarded = std::move(state_->items);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue with room for `capacity` items (0 counts as 1), reserved up front.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace kiv::recorder
