#pragma once
// Parking a coroutine until some other thread resumes it: the building block of the rt waiters
// (lock queue, channel receivers, manual clock sleepers, events). Only rt sources include this.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

namespace hub::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct ParkRoll;

class ParkedBase : public std::enable_shared_from_this<ParkedBase> {
 public:
  ParkedBase() = default;
  ParkedBase(const ParkedBase&) = delete;
  ParkedBase& operator=(const ParkedBase&) = delete;
  // Leaves the roll of its io_context.
  virtual ~ParkedBase();
  // Destroys the parked coroutine without resuming it; later resumes do nothing.
  virtual void abandon() = 0;

 private:
  friend struct ParkRoll;
  std::shared_ptr<ParkRoll> roll_;  // set once, before the record is shared
  ParkedBase* prev_ = nullptr;      // the links are guarded by the roll's lock
  ParkedBase* next_ = nullptr;
  bool listed_ = false;
};

// Makes the io_context behind `ex` abandon `parked` when it shuts down, so coroutines parked
// in owners that outlive their io_context are destroyed with it, not resumed into freed memory.
// Called once per record, before it is handed to anyone; the record leaves the roll when it
// goes, so the roll holds no memory of coroutines long since resumed.
void register_parked(const asio::any_io_executor& ex, ParkedBase& parked);

// One parked coroutine. The owner calls resume at most once that counts, from any thread and
// outside its own lock; the coroutine continues on its own executor.
template <typename... P>
class Parked final : public ParkedBase {
 public:
  using Resume = std::move_only_function<void(error_code, P...)>;
  explicit Parked(Resume r) : resume_(std::move(r)) {}

  // The post to the coroutine's executor and the release of its work guard happen under the
  // lock: an io_context shutting down abandons its parked coroutines, and so waits here until a
  // resume from another thread is done with the io_context.
  void resume(error_code ec, P... p) {
    std::lock_guard lk(mu_);
    Resume r = std::move(resume_);
    if (r) r(ec, std::move(p)...);
  }
  void abandon() override { Resume dropped = take(); }

 private:
  Resume take() {
    std::lock_guard lk(mu_);
    return std::move(resume_);
  }
  std::mutex mu_;
  Resume resume_;
};

template <typename... P>
using ParkedPtr = std::shared_ptr<Parked<P...>>;

// Suspends the calling coroutine. attach(parked) hands the record to its owner, who may resume it
// at once. When cancellation arrives first, detach(parked) must return true if it took the
// record back from the owner; the coroutine then resumes with operation_aborted.
template <typename... P, typename Attach, typename Detach>
auto park(Attach attach, Detach detach) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, P...)>(
      [](auto handler, Attach attach_now, Detach detach_later) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // Outstanding work keeps io_context::run from returning while we are parked.
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // The awaitable handler clears our cancellation handler from the slot when it runs.
        auto parked = std::make_shared<Parked<P...>>(
            [handler = std::move(handler), work = std::move(work)](error_code ec, P... p) mutable {
              auto to = std::move(work);
              asio::post(to, [handler = std::move(handler), ec, ... p = std::move(p)]() mutable {
                std::move(handler)(ec, std::move(p)...);
              });
            });
        register_parked(ex, *parked);
        if (slot.is_connected()) {
          slot.assign([parked, detach = std::move(detach_later)](asio::cancellation_type) mutable {
            auto keep = parked;  // outlives this handler, which the resumption may destroy
            if (detach(keep)) keep->resume(asio::error::operation_aborted, P{}...);
          });
        }
        attach_now(parked);
      },
      asio::use_awaitable, std::move(attach), std::move(detach));
}

}  // namespace hub::rt::detail
