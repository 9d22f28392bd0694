#include "core/rt/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace hub::rt {
namespace {
thread_local bool t_io_thread = false;
}

bool on_io_thread() { return t_io_thread; }

void programming_error(std::string_view what) {
  std::fprintf(stderr, "programming error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void refuse_on_io_thread(std::string_view what) {
  if (t_io_thread) programming_error(what);
}

IoThreadScope::IoThreadScope() : previous_(t_io_thread) { t_io_thread = true; }
IoThreadScope::~IoThreadScope() { t_io_thread = previous_; }

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : work_(io_.get_executor()),
      own_pool_(std::make_unique<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads)),
      pool_(own_pool_.get()) {
  start_threads(io_threads);
}

Runtime::Runtime(std::size_t io_threads, asio::thread_pool& blocking_pool, IoContexts contexts)
    // A context run by one thread only takes that thread's own posts without locking.
    : io_(contexts == IoContexts::PerThread ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(io_.get_executor()),
      pool_(&blocking_pool) {
  if (contexts == IoContexts::PerThread) {
    for (std::size_t i = 1; i < io_threads; ++i) shards_.push_back(std::make_unique<Shard>());
  }
  start_threads(io_threads);
}

asio::any_io_executor Runtime::next_executor() {
  if (shards_.empty()) return executor();
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % (shards_.size() + 1);
  if (i == 0) return executor();
  return shards_[i - 1]->io.get_executor();
}

void Runtime::start_threads(std::size_t io_threads) {
  if (io_threads == 0) io_threads = 1;
  threads_.reserve(io_threads);
  try {
    for (std::size_t i = 0; i < io_threads; ++i) {
      asio::io_context& io = (i == 0 || shards_.empty()) ? io_ : shards_[i - 1]->io;
      threads_.emplace_back([&io] {
        IoThreadScope mark;
        io.run();
      });
    }
  } catch (...) {
    // The threads already started are joined, so the failure reaches the caller instead of
    // terminate (a joinable std::thread destroyed).
    stop_and_join();
    throw;
  }
}

void Runtime::stop_and_join() {
  work_.reset();
  io_.stop();
  for (auto& shard : shards_) {
    shard->work.reset();
    shard->io.stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Runtime::~Runtime() {
  stop();
  // A task on one context may hold I/O objects of another (a pending accept holds the socket
  // for the next connection's context): every context drops its tasks before any is destroyed.
  // The second round takes what the first one's dropped tasks posted to a context already done.
  for (int round = 0; round < 2; ++round) {
    io_.drop_pending();
    for (auto& shard : shards_) shard->io.drop_pending();
  }
}

void Runtime::stop() {
  if (stopped_) return;
  for (const auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      programming_error("Runtime::stop on its own thread");
  }
  stopped_ = true;
  stop_and_join();
  if (own_pool_) {
    own_pool_->stop();
    own_pool_->join();
  }
}

}  // namespace hub::rt
