#pragma once
// The untyped part of RwLock: counts, the arrival-order queue and the grants.
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hub::rt {

namespace detail {

template <typename... P>
class Parked;

enum class Access { Read, Write };

class RwLockCore;

// A granted access; gives it back on destruction.
class RwTicket {
 public:
  RwTicket() = default;
  RwTicket(RwTicket&& o) noexcept : core_(std::exchange(o.core_, nullptr)), access_(o.access_) {}
  RwTicket& operator=(RwTicket&& o) noexcept;
  ~RwTicket() { release(); }
  void release();
  explicit operator bool() const { return core_ != nullptr; }
  // A write ticket becomes a read ticket (see RwLockCore::downgrade).
  void downgrade();

 private:
  friend class RwLockCore;
  RwTicket(RwLockCore* core, Access access) : core_(core), access_(access) {}
  RwLockCore* core_ = nullptr;
  Access access_ = Access::Read;
};

// The untyped lock: counts, queue and grants.
class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;
  ~RwLockCore();

  boost::asio::awaitable<RwTicket> acquire(Access access);
  RwTicket acquire_blocking(Access access);
  // The access at once when nobody holds it against us and nobody waits; else nothing.
  RwTicket try_acquire(Access access);
  // Turns a held write ticket into a read ticket without letting a writer in between; the
  // readers queued at the head are let in with it.
  void downgrade(RwTicket& ticket);

 private:
  friend class RwTicket;
  struct BlockedThread {
    std::condition_variable cv;
    bool granted = false;
  };
  struct Waiter {
    Access access;
    std::shared_ptr<Parked<RwTicket>> parked;  // a coroutine, or
    BlockedThread* thread = nullptr;           // a plain thread
  };
  using Grants = std::vector<std::pair<std::shared_ptr<Parked<RwTicket>>, RwTicket>>;

  bool free_for(Access access) const;
  void take(Access access);
  void grant_from_queue(Grants& out);
  static void deliver(Grants& grants);
  void release(Access access);
  bool withdraw(const std::shared_ptr<Parked<RwTicket>>& parked);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<Waiter> queue_;
};

}  // namespace detail

}  // namespace hub::rt
