#pragma once
// A bounded multi-producer, single-consumer queue whose senders make no system
// call while the receiver polls it. The receiver looks at the queue on its own
// schedule (try_receive, then wait_for_wake for its poll period); a sender
// wakes it only when it has gone to sleep (sleep_until_woken), when the queue
// passes half full, for an urgent item, and when the last sender goes.
//
// Disconnection is seen from both ends: when every Sender is gone the Receiver
// drains what is left and then reads Closed; when the Receiver is gone every
// send fails with Closed and the items still queued are discarded.
//
// The slots are claimed and published with atomics only (a sequence number
// per slot), and their room is taken once, so the queue never allocates after
// it is made. `capacity` bounds the ordinary items; `reserve` more slots are
// kept for urgent ones, so that an urgent send never waits for room.
//
// Items the receiver is done with can go back (give_back) to be destroyed by
// the next send, on a sender's thread: memory a sender allocated is then freed
// where it was allocated, and the two sides never contend for the
// allocator's lock of the senders' arena, which would cost a sender a
// futex call now and then.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kiv::recorder {

enum class SendStatus { Sent, Full, Closed };
enum class ReceiveStatus { Received, Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
  QueueState(std::size_t capacity_, std::size_t reserve_)
      : capacity(std::max<std::size_t>(capacity_, 1)),
        reserve(reserve_),
        slots(capacity + reserve),
        cells(std::make_unique<Cell[]>(slots)) {
    for (std::size_t i = 0; i < slots; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
  }

  // A slot at position p is free when its sequence is p, and holds the item of
  // position p once its sequence is p + 1.
  struct Cell {
    std::atomic<std::uint64_t> sequence{0};
    std::optional<T> value;
    bool urgent = false;  // written before the sequence publishes the item
  };

  const std::size_t capacity;  // ordinary items
  const std::size_t reserve;   // urgent items
  const std::size_t slots;     // capacity and reserve
  const std::unique_ptr<Cell[]> cells;

  // Claimed and not yet taken, each kind within its own room, so that
  // together they stay within the slots.
  alignas(64) std::atomic<std::uint64_t> tail{0};  // next position to claim
  alignas(64) std::atomic<std::size_t> ordinary{0};
  std::atomic<std::size_t> urgent{0};
  alignas(64) std::uint64_t head = 0;              // next position to take; the receiver's only
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> receiver_alive{true};
  std::atomic<bool> sleeping{false};  // the receiver sleeps until woken
  std::atomic<bool> urged{false};     // woken for a half-full queue, until it is next found empty

  std::mutex doorbell_mutex;
  std::condition_variable doorbell;
  bool rung = false;  // guarded by doorbell_mutex

  // Spent items on their way back: the receiver appends; one thread at a
  // time (the one that set `collecting`) destroys them, a sender as a rule,
  // the receiver before it sleeps or goes.
  static constexpr std::size_t kSpentSlots = 64;
  std::optional<T> spent[kSpentSlots];
  alignas(64) std::atomic<std::uint64_t> spent_tail{0};
  alignas(64) std::atomic<std::uint64_t> spent_head{0};
  std::atomic<bool> collecting{false};

  void ring() {
    {
      std::lock_guard lock(doorbell_mutex);
      rung = true;
    }
    doorbell.notify_one();
  }

  bool item_at_head() const { return cells[head % slots].sequence.load() == head + 1; }

  // Destroys the items given back, unless another thread is at it.
  void destroy_spent() {
    if (collecting.load(std::memory_order_relaxed) || collecting.exchange(true, std::memory_order_acquire)) return;
    std::uint64_t at = spent_head.load(std::memory_order_relaxed);
    const std::uint64_t end = spent_tail.load(std::memory_order_acquire);
    for (; at != end; ++at) spent[at % kSpentSlots].reset();
    spent_head.store(at, std::memory_order_release);
    collecting.store(false, std::memory_order_release);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1);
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

  // Never waits: Full when `capacity` items wait. Wakes the receiver only when
  // it sleeps or the queue has just passed half full.
  SendStatus try_send(T item) {
    auto& s = *state_;
    s.destroy_spent();
    std::size_t waiting = 0;
    const SendStatus status = push(std::move(item), s.ordinary, s.capacity, false, waiting);
    if (status != SendStatus::Sent) return status;
    // Pairs with the receiver's sleeping-then-look in sleep_until_woken: of
    // the two, at least one sees the other's store (both sequentially consistent).
    if (s.sleeping.load() && s.sleeping.exchange(false)) {
      s.ring();
    } else if (waiting * 2 >= s.capacity && !s.urged.load(std::memory_order_relaxed) && !s.urged.exchange(true)) {
      s.ring();
    }
    return SendStatus::Sent;
  }

  // Never waits: takes a slot of the reserve, which ordinary items never
  // use, and wakes the receiver at once. Full when the reserve is used up.
  SendStatus send_urgent(T item) {
    std::size_t waiting = 0;
    const SendStatus status = push(std::move(item), state_->urgent, state_->reserve, true, waiting);
    if (status == SendStatus::Sent) state_->ring();
    return status;
  }

  // False once the receiver is gone.
  bool receiver_alive() const { return state_->receiver_alive.load(); }

  // Lets go of this end without a word to the receiver: for a receiver that is
  // not in this process (a forked child's copy of the queue), whose wake-up
  // mutex may have been held at the fork.
  void abandon() noexcept { state_.reset(); }

  // Gives up this end at once (as the destructor would); the last one wakes
  // the receiver, which then reads Closed after what is left.
  void release() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1) == 1) state_->ring();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity, std::size_t reserve);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  // Claims room of one kind (`claimed` items of it waiting, at most `limit`),
  // then a slot, and publishes the item. `waiting` is the number of items of
  // its kind waiting, itself included.
  SendStatus push(T&& item, std::atomic<std::size_t>& claimed, std::size_t limit, bool urgent,
                  std::size_t& waiting) {
    auto& s = *state_;
    if (!s.receiver_alive.load()) return SendStatus::Closed;  // the item dies with the caller's copy
    std::size_t n = claimed.load(std::memory_order_relaxed);
    do {
      if (n >= limit) return SendStatus::Full;
    } while (!claimed.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    waiting = n + 1;
    const std::uint64_t position = s.tail.fetch_add(1, std::memory_order_relaxed);
    auto& cell = s.cells[position % s.slots];
    // The two kinds' rooms keep the claims within the slots, and the receiver
    // frees a slot before it gives back its claim, so the slot is already free.
    while (cell.sequence.load(std::memory_order_acquire) != position) std::this_thread::yield();
    cell.value.emplace(std::move(item));
    cell.urgent = urgent;
    cell.sequence.store(position + 1);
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

  // Takes the oldest item without waiting. Closed only once every sender is
  // gone and nothing is left.
  ReceiveStatus try_receive(std::optional<T>& out) {
    auto& s = *state_;
    auto& cell = s.cells[s.head % s.slots];
    if (cell.sequence.load() != s.head + 1) {
      if (s.senders.load() == 0 && s.ordinary.load() == 0 && s.urgent.load() == 0) return ReceiveStatus::Closed;
      if (s.urged.load(std::memory_order_relaxed)) s.urged.store(false);
      return ReceiveStatus::Empty;
    }
    out.emplace(std::move(*cell.value));
    cell.value.reset();
    const bool urgent = cell.urgent;
    cell.sequence.store(s.head + s.slots, std::memory_order_release);
    ++s.head;
    (urgent ? s.urgent : s.ordinary).fetch_sub(1, std::memory_order_acq_rel);
    return ReceiveStatus::Received;
  }

  // Hands a taken item back, to be destroyed by the next send; destroyed here
  // when the senders have not yet collected the earlier ones.
  void give_back(T&& item) {
    auto& s = *state_;
    const std::uint64_t tail = s.spent_tail.load(std::memory_order_relaxed);
    if (tail - s.spent_head.load(std::memory_order_acquire) >= s.kSpentSlots) return;
    s.spent[tail % s.kSpentSlots].emplace(std::move(item));
    s.spent_tail.store(tail + 1, std::memory_order_release);
  }

  // Waits at most `limit`, less when a sender wakes it.
  template <class Rep, class Period>
  void wait_for_wake(std::chrono::duration<Rep, Period> limit) {
    auto& s = *state_;
    std::unique_lock lock(s.doorbell_mutex);
    s.doorbell.wait_for(lock, limit, [&] { return s.rung; });
    s.rung = false;
  }

  // Sleeps until a sender wakes it: the next item or the last sender going.
  // Returns at once when an item or the closing is already there.
  void sleep_until_woken() { (void)sleep(std::nullopt); }
  // The same, but up again at `deadline` at the latest; false when it was
  // the deadline that woke it.
  bool sleep_until_woken_or(std::chrono::steady_clock::time_point deadline) { return sleep(deadline); }

  // Refuses every later send ("Closed"); what is queued stays until taken or
  // released.
  void close() {
    if (state_) state_->receiver_alive.store(false);
  }

  // Closes the queue for the senders and discards what it holds.
  void release() {
    if (!state_) return;
    close();
    std::optional<T> discarded;
    while (try_receive(discarded) == ReceiveStatus::Received) discarded.reset();
    state_->destroy_spent();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity, std::size_t reserve);

  bool sleep(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& s = *state_;
    s.destroy_spent();  // no send may come for long to collect them
    s.sleeping.store(true);
    bool woken = true;
    if (!s.item_at_head() && s.senders.load() != 0) {
      std::unique_lock lock(s.doorbell_mutex);
      if (deadline)
        woken = s.doorbell.wait_until(lock, *deadline, [&] { return s.rung; });
      else
        s.doorbell.wait(lock, [&] { return s.rung; });
      s.rung = false;
    }
    s.sleeping.store(false);
    return woken;
  }

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue with room for `capacity` ordinary items (0 counts as 1) and
// `reserve` urgent ones more, taken up front.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity, std::size_t reserve = 0) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity, reserve);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace kiv::recorder
