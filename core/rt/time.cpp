// Clocks, the time-limit race, tasks.
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/detail/park.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::rt {

using detail::Event;
using detail::ParkedPtr;

// ---- SystemClock ----

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::system_now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<void> SystemClock::sleep(duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// ---- ManualClock ----

struct ManualClock::State {
  using Key = std::pair<time_point, std::uint64_t>;  // deadline, then arrival
  std::mutex mu;
  std::condition_variable changed;
  time_point now = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point system_now = std::chrono::system_clock::now();
  std::uint64_t next_id = 0;
  std::map<Key, ParkedPtr<>> sleepers;
};

ManualClock::ManualClock() : st_(std::make_shared<State>()) {}

ManualClock::~ManualClock() {
  std::map<State::Key, ParkedPtr<>> left;
  {
    std::lock_guard lk(st_->mu);
    left.swap(st_->sleepers);
  }
  for (auto& [key, p] : left) p->resume(asio::error::operation_aborted);
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lk(st_->mu);
  return st_->now;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lk(st_->mu);
  return st_->system_now;
}

asio::awaitable<void> ManualClock::sleep(duration d) {
  // The deadline counts from the call, not from when the sleep first runs.
  const time_point deadline = now() + d;
  auto st = st_;
  return detail::park<>(
      [st, deadline](const ParkedPtr<>& p) {
        {
          std::lock_guard lk(st->mu);
          if (deadline > st->now) {
            st->sleepers.emplace(State::Key{deadline, st->next_id++}, p);
            st->changed.notify_all();
            return;
          }
        }
        p->resume({});
      },
      [st](const ParkedPtr<>& p) {
        std::lock_guard lk(st->mu);
        for (auto it = st->sleepers.begin(); it != st->sleepers.end(); ++it) {
          if (it->second == p) {
            st->sleepers.erase(it);
            st->changed.notify_all();
            return true;
          }
        }
        return false;
      });
}

std::size_t ManualClock::advance(duration d) {
  std::vector<ParkedPtr<>> due;
  {
    std::lock_guard lk(st_->mu);
    st_->now += d;
    st_->system_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    auto end = st_->sleepers.upper_bound(State::Key{st_->now, UINT64_MAX});
    for (auto it = st_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    st_->sleepers.erase(st_->sleepers.begin(), end);
    st_->changed.notify_all();
  }
  // In deadline order: on one thread (or strand) the sleepers also run in this order.
  for (auto& p : due) p->resume({});
  return due.size();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(st_->mu);
  return st_->sleepers.size();
}

void ManualClock::wait_for_sleepers(std::size_t n) {
  refuse_on_io_thread("ManualClock::wait_for_sleepers on an io thread");
  std::unique_lock lk(st_->mu);
  st_->changed.wait(lk, [&] { return st_->sleepers.size() == n; });
}

std::size_t ManualClock::sleeps_started() const {
  std::lock_guard lk(st_->mu);
  return static_cast<std::size_t>(st_->next_id);
}

void ManualClock::wait_for_sleeps_started(std::size_t n) {
  refuse_on_io_thread("ManualClock::wait_for_sleeps_started on an io thread");
  std::unique_lock lk(st_->mu);
  st_->changed.wait(lk, [&] { return st_->next_id >= n; });
}

// ---- spawn_blocking ----

void detail::throw_job_dropped() {
  throw boost::system::system_error(asio::error::operation_aborted, "blocking job dropped");
}

// ---- spawning with cancellation ----

namespace {

constexpr auto kTerminal = asio::cancellation_type::terminal;

// Asio 1.81's co_spawn throws out of its entry point, ending the io thread with terminate,
// when a body that never suspended ends while a cancellation is pending. Bodies spawned with a
// cancellation slot run inside this: it keeps their exception in `error` and turns the
// cancellation check off on the way out.
asio::awaitable<void> shielded(asio::awaitable<void> body, std::exception_ptr* error) {
  try {
    co_await std::move(body);
  } catch (...) {
    *error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

// Spawns body on strand with a cancellation signal; done() runs on the strand when it ends.
template <typename Done>
void spawn_cancellable(const asio::strand<asio::any_io_executor>& strand,
                       asio::awaitable<void> body, asio::cancellation_signal& cancel,
                       std::exception_ptr* error, Done done) {
  asio::co_spawn(strand, shielded(std::move(body), error),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [done = std::move(done)](std::exception_ptr) { done(); }));
}

// ---- with_timeout ----

// Both contestants and every emit run on `strand`, so a cancellation never races the
// operation it cancels; the `*_done` flags keep emits away from a finished spawn.
struct Race : std::enable_shared_from_this<Race> {
  enum class Winner { None, Op, Limit };

  explicit Race(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  // The limit is `sleep`, or without one a timer to `deadline` on the real clock.
  void start(asio::awaitable<void> op, std::optional<asio::awaitable<void>> sleep,
             Clock::time_point deadline) {
    auto self = shared_from_this();
    spawn_cancellable(strand, std::move(op), op_cancel, &op_error, [self] {
      self->op_done = true;
      self->finish(Winner::Op);
    });
    // Started second, from inside the strand: an emit can never reach a spawn that has not
    // yet entered its body, nor go missing before its slot exists.
    if (winner != Winner::None) return;
    if (!sleep) {
      limit_timer.emplace(strand, deadline);
      limit_timer->async_wait([self](const boost::system::error_code& ec) {
        self->limit_done = true;
        if (!ec) self->finish(Winner::Limit);
      });
      return;
    }
    spawn_cancellable(strand, std::move(*sleep), limit_cancel, &limit_error, [self] {
      self->limit_done = true;
      self->finish(Winner::Limit);
    });
  }
  void finish(Winner w) {
    if (winner != Winner::None) return;
    winner = w;
    cancel_pending();
    ended->set();
  }
  void cancel_pending() {
    if (!op_done) op_cancel.emit(kTerminal);
    if (limit_done) return;
    if (limit_timer) {
      limit_timer->cancel();
    } else {
      limit_cancel.emit(kTerminal);
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal op_cancel;
  asio::cancellation_signal limit_cancel;
  bool op_done = false;
  bool limit_done = false;
  Winner winner = Winner::None;
  std::exception_ptr op_error;
  std::exception_ptr limit_error;
  std::optional<asio::steady_timer> limit_timer;  // the limit on the real clock
  std::shared_ptr<Event> ended = std::make_shared<Event>();
};

}  // namespace

asio::awaitable<bool> detail::race_limit(asio::awaitable<void> op, Clock::duration limit,
                                         Clock& clock) {
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  // On the real clock the limit is a bare timer: its usual end, cancelled because the operation
  // won, then costs no coroutine and no exception. Either deadline counts from this call.
  std::optional<asio::awaitable<void>> sleep;
  if (dynamic_cast<SystemClock*>(&clock) == nullptr) sleep.emplace(clock.sleep(limit));
  const Clock::time_point deadline = clock.now() + limit;
  asio::dispatch(race->strand,
                 [race, op = std::move(op), sleep = std::move(sleep), deadline]() mutable {
                   race->start(std::move(op), std::move(sleep), deadline);
                 });
  try {
    co_await race->ended->wait();
  } catch (...) {
    asio::dispatch(race->strand, [race] { race->cancel_pending(); });
    throw;
  }
  if (race->winner == Race::Winner::Limit) co_return false;
  if (race->op_error) std::rethrow_exception(race->op_error);
  co_return true;
}

asio::awaitable<std::expected<void, TimedOut>> with_timeout(asio::awaitable<void> op,
                                                            Clock::duration limit, Clock& clock) {
  const bool finished = co_await detail::race_limit(std::move(op), limit, clock);
  if (!finished) co_return std::unexpected(TimedOut{});
  co_return std::expected<void, TimedOut>{};
}

// ---- Task ----

struct detail::TaskState {
  explicit TaskState(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;  // strand only
  std::atomic<bool> finished{false};
  TaskEnd end = TaskEnd::Completed;  // written before `ended` is set
  std::shared_ptr<Event> ended = std::make_shared<Event>();
};

namespace {

std::mutex g_reporter_mu;
std::function<void(std::string_view)> g_reporter;

void report_failure(std::string_view what) {
  std::function<void(std::string_view)> report;
  {
    std::lock_guard lk(g_reporter_mu);
    report = g_reporter;
  }
  if (report) {
    report(what);
  } else {
    std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

TaskEnd classify(const std::exception_ptr& e) {
  if (!e) return TaskEnd::Completed;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return TaskEnd::Aborted;
  } catch (...) {
  }
  report_failure(exception_text(e, "unknown exception"));
  return TaskEnd::Failed;
}

}  // namespace

std::string exception_text(const std::exception_ptr& error, std::string_view fallback) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(fallback);
  }
}

void set_task_failure_reporter(std::function<void(std::string_view)> report) {
  std::lock_guard lk(g_reporter_mu);
  g_reporter = std::move(report);
}

Task spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
  auto st = std::make_shared<detail::TaskState>(ex);
  spawn_cancellable(st->strand, std::move(body), st->cancel, &st->error, [st] {
    st->done = true;
    st->end = classify(st->error);
    st->finished.store(true);
    st->ended->set();
  });
  Task t;
  t.st_ = std::move(st);
  return t;
}

namespace {
// The executor under `ex` when it is a strand of either kind the hub makes; none otherwise.
std::optional<asio::any_io_executor> under_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return std::nullopt;
}
}  // namespace

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  return under_strand(ex).value_or(ex);
}

bool is_strand(const asio::any_io_executor& ex) { return under_strand(ex).has_value(); }

void Task::abort() {
  if (!st_) return;
  asio::dispatch(st_->strand, [st = st_] {
    if (!st->done) st->cancel.emit(kTerminal);
  });
}

bool Task::is_finished() const { return st_ && st_->finished.load(); }

asio::awaitable<TaskEnd> Task::join() const {
  auto st = st_;
  co_await st->ended->wait();
  co_return st->end;
}

asio::awaitable<void> run_to_end(asio::any_io_executor ex, asio::awaitable<void> body) {
  Task task = spawn(runtime_executor(ex), std::move(body));
  bool cancelled = false;
  for (;;) {
    try {
      (void)co_await task.join();
      break;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      cancelled = true;
    }
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace hub::rt
