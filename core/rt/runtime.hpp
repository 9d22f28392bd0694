#pragma once
// The multi-threaded runtime: N marked threads on one io_context, or each on an io_context of
// its own, plus the shared blocking pool for work that must not stall them.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace hub::rt {

namespace asio = boost::asio;

// True on a thread that is driving asynchronous tasks (a Runtime worker or an IoThreadScope).
bool on_io_thread();

// Writes "programming error: <what>" to stderr and aborts.
[[noreturn]] void programming_error(std::string_view what);

// Aborts with a programming error when called on an io thread; `what` names the caller.
void refuse_on_io_thread(std::string_view what);

// Marks the current thread as an io thread for its lifetime (for code that runs an
// io_context itself).
class IoThreadScope {
 public:
  IoThreadScope();
  ~IoThreadScope();
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;

 private:
  bool previous_;
};

// How the io threads of a Runtime share io_contexts.
enum class IoContexts : std::uint8_t {
  Shared,     // all threads run one io_context: any thread may take any handler
  PerThread,  // each thread runs its own: what is placed on one never hops to another thread
};

class Runtime {
 public:
  // Starts `io_threads` threads on the io_context and a blocking pool of its own with
  // `blocking_threads` threads.
  explicit Runtime(std::size_t io_threads = 2, std::size_t blocking_threads = 4);
  // Starts `io_threads` threads on the io_context; blocking work goes to `blocking_pool`, which
  // the caller owns and stops (it must outlive the runtime's tasks).
  Runtime(std::size_t io_threads, asio::thread_pool& blocking_pool,
          IoContexts contexts = IoContexts::Shared);
  // Stops and joins, as stop() does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the (first) io_context (spawn tasks here).
  asio::any_io_executor executor() { return io_.get_executor(); }
  // The (first) io_context itself (for I/O objects that want it).
  asio::io_context& io_context() { return io_; }
  // With an io_context per thread, the executor of each in turn, the first included (to spread
  // long-lived work such as connections); with a shared one, executor(). Any thread.
  asio::any_io_executor next_executor();
  // The pool for blocking work (spawn_blocking).
  asio::thread_pool& blocking_pool() { return *pool_; }

  // Stops the io threads (and the pool when it is the runtime's own) and joins them; unfinished
  // tasks are destroyed with the io_contexts. Must not be called from one of the runtime's own
  // io threads. Idempotent.
  void stop();

  // Runs `a` on the runtime and blocks the calling (non-io) thread for its result; an exception
  // of `a` is rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> a);

 private:
  // An io_context that can drop its pending work before it is destroyed.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  // The io_contexts after the first, one per further thread (PerThread only).
  struct Shard {
    Context io{1};
    WorkGuard work{io.get_executor()};
  };

  Context io_;
  WorkGuard work_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_{0};
  std::unique_ptr<asio::thread_pool> own_pool_;
  asio::thread_pool* pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;

  void start_threads(std::size_t io_threads);
  void stop_and_join();
};

namespace detail {
template <typename T>
asio::awaitable<void> fulfil(asio::awaitable<T> a, std::promise<T> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      p.set_value();
    } else {
      p.set_value(co_await std::move(a));
    }
  } catch (...) {
    p.set_exception(std::current_exception());
  }
}
}  // namespace detail

template <typename T>
T Runtime::block_on(asio::awaitable<T> a) {
  refuse_on_io_thread("Runtime::block_on on an io thread");
  std::promise<T> p;
  std::future<T> f = p.get_future();
  // On a strand: the branches of an awaitable `||` in `a` must never run on two threads at once.
  asio::co_spawn(asio::make_strand(io_), detail::fulfil(std::move(a), std::move(p)),
                 asio::detached);
  return f.get();
}

}  // namespace hub::rt
