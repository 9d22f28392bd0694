#pragma once
// A FIFO-fair reader-writer lock holding a value, for coroutines and for plain threads.
// Waiters are served in arrival order: a waiting writer holds back readers that come after it;
// readers at the head of the queue are granted together.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "core/rt/detail/rwlock_core.hpp"

namespace hub::rt {

// The lock must outlive its guards and waiters.
template <typename T>
class RwLock {
 public:
  // Shared access: const view of the value while held.
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(detail::RwTicket t, const T* v) : ticket_(std::move(t)), value_(v) {}
    detail::RwTicket ticket_;
    const T* value_;
  };

  // Exclusive access: mutable view of the value while held.
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    // Gives up exclusive access for shared access, with no writer in between.
    ReadGuard downgrade() && {
      ticket_.downgrade();
      return ReadGuard(std::move(ticket_), value_);
    }

   private:
    friend class RwLock;
    WriteGuard(detail::RwTicket t, T* v) : ticket_(std::move(t)), value_(v) {}
    detail::RwTicket ticket_;
    T* value_;
  };

  template <typename... A>
  explicit RwLock(A&&... args) : value_(std::forward<A>(args)...) {}

  // Waits in line for shared access; throws operation_aborted if cancelled while waiting.
  boost::asio::awaitable<ReadGuard> read() {
    // A free lock is taken without suspending: a round trip through the scheduler per request
    // costs more than the whole token check.
    if (detail::RwTicket t = core_.try_acquire(detail::Access::Read)) {
      co_return ReadGuard(std::move(t), &value_);
    }
    co_return ReadGuard(co_await core_.acquire(detail::Access::Read), &value_);
  }
  // Waits in line for exclusive access; throws operation_aborted if cancelled while waiting.
  boost::asio::awaitable<WriteGuard> write() {
    if (detail::RwTicket t = core_.try_acquire(detail::Access::Write)) {
      co_return WriteGuard(std::move(t), &value_);
    }
    co_return WriteGuard(co_await core_.acquire(detail::Access::Write), &value_);
  }
  // Sleeps the calling thread until shared access is granted; aborts on an io thread.
  ReadGuard read_blocking() {
    return ReadGuard(core_.acquire_blocking(detail::Access::Read), &value_);
  }
  // Sleeps the calling thread until exclusive access is granted; aborts on an io thread.
  WriteGuard write_blocking() {
    return WriteGuard(core_.acquire_blocking(detail::Access::Write), &value_);
  }

  // Shared access at once, or none when it cannot be had without waiting (a writer holds the
  // lock or waits for it). Never suspends; safe on any thread.
  std::optional<ReadGuard> try_read() {
    if (detail::RwTicket t = core_.try_acquire(detail::Access::Read)) {
      return ReadGuard(std::move(t), &value_);
    }
    return std::nullopt;
  }

 private:
  detail::RwLockCore core_;
  T value_;
};

}  // namespace hub::rt
