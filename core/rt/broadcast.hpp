#pragma once
// A bounded broadcast channel: every receiver sees each value sent after it subscribed.
// send never blocks; a receiver that falls more than `capacity` values behind skips the oldest
// and is told how many it missed. Safe across threads and io_contexts.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/rt/detail/broadcast_state.hpp"

namespace hub::rt {

inline constexpr std::size_t kBroadcastCapacity = 64;

// The receiver fell behind: `missed` values were skipped; the next recv gives the oldest kept.
struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
// Every value has been received and no sender is left.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing to receive yet (try_recv only).
struct Empty {
  bool operator==(const Empty&) const = default;
};
using RecvError = std::variant<Lagged, Closed>;
using TryRecvError = std::variant<Empty, Lagged, Closed>;

// A send found no receiver; the value comes back unchanged.
template <typename T>
struct SendError {
  T value;
};

template <typename T>
class Receiver;
template <typename T>
struct Broadcast;

// A sending handle. Copies are further senders; the channel closes when the last one goes.
template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) { st_->add_sender(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (st_) st_->remove_sender();
  }

  // Hands a copy to every receiver; fails, without other effect, when there is none.
  std::expected<std::size_t, SendError<T>> send(T value) {
    if (const std::size_t n = st_->send(value)) return n;
    return std::unexpected(SendError<T>{std::move(value)});
  }
  // A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(st_); }
  // How many receivers exist now.
  std::size_t receiver_count() const { return st_->receiver_count(); }

 private:
  friend struct Broadcast<T>;
  explicit Sender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// A receiving handle, for one consumer at a time.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~Receiver() {
    if (st_) st_->remove_receiver();
  }

  // The next value, Lagged, Closed or Empty, without waiting.
  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> value;
    std::uint64_t missed = 0;
    switch (st_->take(next_, value, missed)) {
      case Take::Value:
        return std::move(*value);
      case Take::Lagged:
        return std::unexpected(Lagged{missed});
      case Take::Closed:
        return std::unexpected(Closed{});
      case Take::Empty:
        break;
    }
    return std::unexpected(Empty{});
  }

  // Waits for the next value, Lagged or Closed; throws operation_aborted when cancelled.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (auto* lag = std::get_if<Lagged>(&r.error())) co_return std::unexpected(*lag);
      if (std::holds_alternative<Closed>(r.error())) co_return std::unexpected(Closed{});
      co_await st_->wait_beyond(next_);
    }
  }

  // For threads outside the io_contexts: blocks until there is something to take, `stop` is
  // set or `limit` passed; false when nothing came. A stop is seen at once when its setter
  // then calls wake_blocked() on any receiver of the channel; a closed channel only waits.
  bool wait_for(std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
    return st_->block_beyond(next_, stop, limit);
  }
  // Wakes every thread blocked in wait_for on this channel to look at its stop flag.
  void wake_blocked() const { st_->notify_blocked(); }

 private:
  using Take = typename detail::BroadcastState<T>::Take;
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> st)
      : st_(std::move(st)), next_(st_->subscribe()) {}
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_;
};

template <typename T>
struct Broadcast {
  // Opens a channel whose receivers each keep up to `capacity` unread values; returns its first
  // sender (receivers come from subscribe()).
  static Sender<T> open(std::size_t capacity = kBroadcastCapacity) {
    return Sender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
  }
};

}  // namespace hub::rt
