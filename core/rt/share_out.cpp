#include "core/rt/share_out.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace hub::rt {
namespace {

struct Shared {
  Shared(std::size_t n, const std::function<void(std::size_t)>& w) : count(n), work(&w) {}
  const std::size_t count;
  // Read only for an index below count, that is while the caller still waits.
  const std::function<void(std::size_t)>* work;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::exception_ptr failure;  // the first
};

void take_turns(Shared& s) {
  for (std::size_t i; (i = s.next.fetch_add(1, std::memory_order_relaxed)) < s.count;) {
    std::exception_ptr failed;
    try {
      (*s.work)(i);
    } catch (...) {
      failed = std::current_exception();
    }
    bool last = false;
    {
      const std::lock_guard lock(s.mutex);
      if (failed && !s.failure) s.failure = failed;
      last = ++s.done == s.count;
    }
    // A helper keeps its share of the state alive, so this may come after the caller left.
    if (last) s.all_done.notify_all();
  }
}

}  // namespace

void share_out(boost::asio::thread_pool& pool, std::size_t count, std::size_t helpers,
               const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  auto shared = std::make_shared<Shared>(count, work);
  for (std::size_t h = 0; h < helpers && h + 1 < count; ++h) {
    boost::asio::post(pool, [shared] { take_turns(*shared); });
  }
  take_turns(*shared);
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == shared->count; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace hub::rt
