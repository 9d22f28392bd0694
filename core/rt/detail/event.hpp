#pragma once
// A one-shot event that coroutines on any executor can await and any thread can set.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace hub::rt::detail {

template <typename... P>
class Parked;

class Event : public std::enable_shared_from_this<Event> {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event();

  // Sets the event and wakes every waiter; later calls do nothing.
  void set();
  bool is_set() const;
  // Completes once the event is set; throws operation_aborted when cancelled first.
  // The event must be owned by a shared_ptr.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::shared_ptr<Parked<>>> waiters_;
};

}  // namespace hub::rt::detail
