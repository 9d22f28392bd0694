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

Runtime::Runtime(std::size_t io_threads, asio::thread_pool& blocking_pool)
    : work_(io_.get_executor()), pool_(&blocking_pool) {
  start_threads(io_threads);
}

void Runtime::start_threads(std::size_t io_threads) {
  if (io_threads == 0) io_threads = 1;
  threads_.reserve(io_threads);
  try {
    for (std::size_t i = 0; i < io_threads; ++i) {
      threads_.emplace_back([this] {
        IoThreadScope mark;
        io_.run();
      });
    }
  } catch (...) {
    // The threads already started are joined, so the failure reaches the caller instead of
    // terminate (a joinable std::thread destroyed).
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  for (const auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      programming_error("Runtime::stop on its own thread");
  }
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (own_pool_) {
    own_pool_->stop();
    own_pool_->join();
  }
}

}  // namespace hub::rt
