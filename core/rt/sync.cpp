// The waiting machinery of the event, the reader-writer lock and the broadcast channel.
#include <algorithm>

#include "core/rt/broadcast.hpp"
#include "core/rt/detail/event.hpp"
#include "core/rt/detail/park.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/rwlock.hpp"

namespace hub::rt::detail {

template <typename Vec, typename Ptr>
static bool erase_one(Vec& v, const Ptr& p) {
  auto it = std::find(v.begin(), v.end(), p);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

// ---- parked coroutines of a shutting-down io_context ----

// The records parked on one io_context, linked through themselves: a park costs no allocation,
// and a record that goes takes its place with it.
struct ParkRoll {
  std::mutex mu;
  ParkedBase* head = nullptr;
  bool closed = false;  // the io_context has shut down

  void add(const std::shared_ptr<ParkRoll>& self, ParkedBase& p) {
    p.roll_ = self;
    std::lock_guard lk(mu);
    if (closed) return;
    p.next_ = head;
    if (head != nullptr) head->prev_ = &p;
    head = &p;
    p.listed_ = true;
  }
  void unlink(ParkedBase& p) {
    if (!p.listed_) return;
    if (p.prev_ != nullptr) p.prev_->next_ = p.next_;
    if (p.next_ != nullptr) p.next_->prev_ = p.prev_;
    if (head == &p) head = p.next_;
    p.prev_ = p.next_ = nullptr;
    p.listed_ = false;
  }
  // Empties the roll; the records still alive come back, held.
  std::vector<std::shared_ptr<ParkedBase>> close() {
    std::vector<std::shared_ptr<ParkedBase>> alive;
    std::lock_guard lk(mu);
    closed = true;
    while (head != nullptr) {
      ParkedBase& p = *head;
      // Null for a record being destroyed: it waits for this lock and finds itself unlisted.
      if (auto held = p.weak_from_this().lock()) alive.push_back(std::move(held));
      unlink(p);
    }
    return alive;
  }
};

ParkedBase::~ParkedBase() {
  if (!roll_) return;
  std::lock_guard lk(roll_->mu);
  roll_->unlink(*this);
}

namespace {

class ParkRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(ParkedBase& p) { roll_->add(roll_, p); }

 private:
  void shutdown() override {
    // Abandoned outside the lock: dropping a coroutine can destroy other records.
    for (auto& p : roll_->close()) p->abandon();
  }

  std::shared_ptr<ParkRoll> roll_ = std::make_shared<ParkRoll>();
};

}  // namespace

void register_parked(const asio::any_io_executor& ex, ParkedBase& parked) {
  asio::use_service<ParkRegistry>(asio::query(ex, asio::execution::context)).add(parked);
}

// Parks on `list` (guarded by `mu`) unless ready() holds under `mu`; `owner` keeps both alive
// for as long as the coroutine is parked.
template <typename Ready>
asio::awaitable<void> park_in_list(std::shared_ptr<const void> owner, std::mutex& mu,
                                   std::vector<ParkedPtr<>>& list, Ready ready) {
  return park<>(
      [owner, &mu, &list, ready](const ParkedPtr<>& p) {
        {
          std::lock_guard lk(mu);
          if (!ready()) {
            list.push_back(p);
            return;
          }
        }
        p->resume({});
      },
      [owner, &mu, &list](const ParkedPtr<>& p) {
        std::lock_guard lk(mu);
        return erase_one(list, p);
      });
}

// ---- Event ----

Event::~Event() = default;

void Event::set() {
  std::vector<std::shared_ptr<Parked<>>> woken;
  {
    std::lock_guard lk(mu_);
    if (set_) return;
    set_ = true;
    woken.swap(waiters_);
  }
  for (auto& p : woken) p->resume({});
}

bool Event::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}

asio::awaitable<void> Event::wait() {
  return park_in_list(shared_from_this(), mu_, waiters_, [this] { return set_; });
}

// ---- RwLock ----

RwTicket& RwTicket::operator=(RwTicket&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::exchange(o.core_, nullptr);
    access_ = o.access_;
  }
  return *this;
}

void RwTicket::downgrade() {
  if (core_ == nullptr) programming_error("RwLock downgrade of a released ticket");
  core_->downgrade(*this);
}

void RwTicket::release() {
  if (auto* core = std::exchange(core_, nullptr)) core->release(access_);
}

RwLockCore::~RwLockCore() {
  // Coroutines still queued here would wait forever; let them go with operation_aborted.
  std::list<Waiter> left;
  {
    std::lock_guard lk(mu_);
    left.swap(queue_);
  }
  for (auto& w : left) {
    if (w.parked) w.parked->resume(asio::error::operation_aborted, RwTicket{});
  }
}

bool RwLockCore::free_for(Access access) const {
  return access == Access::Read ? !writer_ : !writer_ && readers_ == 0;
}

void RwLockCore::take(Access access) {
  if (access == Access::Read) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

void RwLockCore::grant_from_queue(Grants& out) {
  while (!queue_.empty() && free_for(queue_.front().access)) {
    Waiter& w = queue_.front();
    take(w.access);
    if (w.parked) {
      out.emplace_back(std::move(w.parked), RwTicket(this, w.access));
    } else {
      w.thread->granted = true;
      // Under the lock: the thread may leave (and its BlockedThread with it) once it sees the flag.
      w.thread->cv.notify_one();
    }
    queue_.pop_front();
  }
}

void RwLockCore::deliver(Grants& grants) {
  for (auto& [parked, ticket] : grants) parked->resume({}, std::move(ticket));
}

asio::awaitable<RwTicket> RwLockCore::acquire(Access access) {
  return park<RwTicket>(
      [this, access](const ParkedPtr<RwTicket>& p) {
        {
          std::lock_guard lk(mu_);
          if (!queue_.empty() || !free_for(access)) {
            queue_.push_back(Waiter{access, p});
            return;
          }
          take(access);
        }
        p->resume({}, RwTicket(this, access));
      },
      [this](const ParkedPtr<RwTicket>& p) { return withdraw(p); });
}

RwTicket RwLockCore::try_acquire(Access access) {
  std::lock_guard lk(mu_);
  if (!queue_.empty() || !free_for(access)) return RwTicket{};
  take(access);
  return RwTicket(this, access);
}

RwTicket RwLockCore::acquire_blocking(Access access) {
  refuse_on_io_thread(access == Access::Read ? "RwLock::read_blocking on an io thread"
                                             : "RwLock::write_blocking on an io thread");
  std::unique_lock lk(mu_);
  if (queue_.empty() && free_for(access)) {
    take(access);
    return RwTicket(this, access);
  }
  BlockedThread me;
  queue_.push_back(Waiter{access, nullptr, &me});
  me.cv.wait(lk, [&] { return me.granted; });
  return RwTicket(this, access);
}

void RwLockCore::downgrade(RwTicket& ticket) {
  if (ticket.core_ != this || ticket.access_ != Access::Write) {
    programming_error("RwLock downgrade of a ticket that is no write ticket of this lock");
  }
  Grants grants;
  {
    std::lock_guard lk(mu_);
    writer_ = false;
    ++readers_;
    ticket.access_ = Access::Read;
    grant_from_queue(grants);
  }
  deliver(grants);
}

void RwLockCore::release(Access access) {
  Grants grants;
  {
    std::lock_guard lk(mu_);
    if (access == Access::Read) {
      --readers_;
    } else {
      writer_ = false;
    }
    grant_from_queue(grants);
  }
  deliver(grants);
}

bool RwLockCore::withdraw(const ParkedPtr<RwTicket>& parked) {
  Grants grants;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const Waiter& w) { return w.parked == parked; });
    if (it != queue_.end()) {
      found = true;
      queue_.erase(it);
      // A writer leaving the head may let the readers behind it in.
      grant_from_queue(grants);
    }
  }
  deliver(grants);
  return found;
}

// ---- Broadcast ----

BroadcastCore::~BroadcastCore() = default;

void BroadcastCore::wake(Wakeups& w) {
  for (auto& p : w) p->resume({});
}

asio::awaitable<void> BroadcastCore::wait_beyond(std::uint64_t seq) {
  return park_in_list(shared_from_this(), mu_, waiters_,
                      [this, seq] { return tail_ > seq || closed_; });
}

bool BroadcastCore::block_beyond(std::uint64_t seq, const std::atomic<bool>& stop,
                                 std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  ++blocked_;
  blocked_cv_.wait_for(lk, limit, [&] { return tail_ > seq || stop.load(); });
  --blocked_;
  return tail_ > seq;
}

void BroadcastCore::notify_blocked() {
  // The lock orders this after a waiter's look at its flag: no wake-up falls between.
  { std::lock_guard lk(mu_); }
  blocked_cv_.notify_all();
}

void BroadcastCore::add_sender() {
  std::lock_guard lk(mu_);
  ++senders_;
}

void BroadcastCore::remove_sender() {
  Wakeups woken;
  {
    std::lock_guard lk(mu_);
    if (--senders_ > 0) return;
    closed_ = true;
    woken = take_waiters();
  }
  wake(woken);
}

void BroadcastCore::remove_receiver() {
  std::lock_guard lk(mu_);
  --receivers_;
}

}  // namespace hub::rt::detail
