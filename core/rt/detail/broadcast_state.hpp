#pragma once
// The shared state of a broadcast channel: a ring of the last `capacity` values, sequence
// numbers, counts of senders and receivers, and the receivers waiting for a value.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace hub::rt {

namespace detail {

template <typename... P>
class Parked;

// The untyped part: counts, sequence numbers, waiting receivers.
class BroadcastCore : public std::enable_shared_from_this<BroadcastCore> {
 public:
  explicit BroadcastCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  virtual ~BroadcastCore();
  // Completes once a value with sequence number `seq` exists or the channel is closed.
  boost::asio::awaitable<void> wait_beyond(std::uint64_t seq);
  // Blocks the calling thread, never an io thread, until that value exists, `stop` is seen set
  // or `limit` passed; true when the value exists. A closed channel only waits.
  bool block_beyond(std::uint64_t seq, const std::atomic<bool>& stop,
                    std::chrono::milliseconds limit);
  // Wakes the blocked threads so that they look at their stop flags again.
  void notify_blocked();
  void add_sender();
  void remove_sender();
  void remove_receiver();

 protected:
  using Wakeups = std::vector<std::shared_ptr<Parked<>>>;
  // Takes the waiting receivers (under mu_); resume them with wake() after unlocking.
  Wakeups take_waiters() { return std::exchange(waiters_, {}); }
  static void wake(Wakeups& w);
  // After a send, outside mu_: resumes the blocked threads, when there are any.
  void wake_blocked(std::size_t blocked) {
    if (blocked > 0) blocked_cv_.notify_all();
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  bool closed_ = false;
  std::size_t blocked_ = 0;  // threads in block_beyond

 private:
  Wakeups waiters_;
  std::condition_variable blocked_cv_;
};

template <typename T>
class BroadcastState : public BroadcastCore {
 public:
  explicit BroadcastState(std::size_t capacity) : BroadcastCore(capacity), ring_(capacity_) {}

  // Stores `value` for the receivers and returns how many there are; with none, leaves
  // `value` alone and returns 0.
  std::size_t send(T& value) {
    Wakeups woken;
    std::optional<T> old;  // destroyed outside the lock
    std::size_t receivers;
    std::size_t blocked;
    {
      std::lock_guard lk(mu_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      old = std::exchange(ring_[tail_ % capacity_], std::move(value));
      ++tail_;
      woken = take_waiters();
      blocked = blocked_;
    }
    wake(woken);
    wake_blocked(blocked);
    return receivers;
  }

  std::uint64_t subscribe() {
    std::lock_guard lk(mu_);
    ++receivers_;
    return tail_;
  }

  enum class Take { Value, Lagged, Closed, Empty };

  // For a receiver at `next`: copies out the value there, or reports how many it missed
  // (moving it on to the oldest kept), or that nothing is left or nothing is there yet.
  Take take(std::uint64_t& next, std::optional<T>& value, std::uint64_t& missed) {
    std::lock_guard lk(mu_);
    const std::uint64_t oldest = tail_ > capacity_ ? tail_ - capacity_ : 0;
    if (next < oldest) {
      missed = oldest - next;
      next = oldest;
      return Take::Lagged;
    }
    if (next < tail_) {
      value = ring_[next++ % capacity_];
      return Take::Value;
    }
    return closed_ ? Take::Closed : Take::Empty;
  }

  std::size_t receiver_count() {
    std::lock_guard lk(mu_);
    return receivers_;
  }

 private:
  std::vector<std::optional<T>> ring_;
};

}  // namespace detail

}  // namespace hub::rt
