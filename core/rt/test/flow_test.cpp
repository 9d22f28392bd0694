// Clocks, blocking work, time limits, tasks and the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"
#include "core/rt/test/rt_test_util.hpp"
#include "core/rt/timeout.hpp"

namespace hub::rt::test {
namespace {

bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// ---------------------------------------------------------------- ManualClock

class ManualTime : public ::testing::Test {
 protected:
  // The name is taken by value because the coroutine frame outlives the spawning statement; clock
  // and log are references, so both must live until the sleeper has ended.
  static asio::awaitable<void> sleeper(Clock& clock, Clock::duration d, std::string name,
                                       std::string& log) {
    co_await clock.sleep(d);
    log += name + " ";
  }
  void step() {
    // poll() runs whatever is ready without blocking. Once it has run out of work the context
    // counts as stopped, and without restart() the next poll() would do nothing.
    ctx_.poll();
    ctx_.restart();
  }
  // Declared first and so destroyed last: the clock goes while the context that runs its sleepers
  // still exists.
  asio::io_context ctx_;
  ManualClock clock_;
  std::string log_;
};

TEST_F(ManualTime, AdvanceWakesDueSleepersInDeadlineOrder) {
  const auto t0 = clock_.now();
  const auto wall0 = clock_.system_now();
  for (auto [secs, name] : {std::pair{30, "c"}, {10, "a1"}, {20, "b"}, {10, "a2"}}) {
    spawn(ctx_.get_executor(), sleeper(clock_, std::chrono::seconds(secs), name, log_));
  }
  // A sleeper registers with the clock only when its coroutine runs, so this step has to come
  // before the first advance.
  step();
  EXPECT_EQ(clock_.sleepers(), 4u);
  EXPECT_EQ(clock_.advance(9s), 0u);
  step();
  EXPECT_EQ(log_, "");
  EXPECT_EQ(clock_.advance(6s), 2u);  // 15 s: both 10 s sleepers, in arrival order
  step();
  EXPECT_EQ(log_, "a1 a2 ");
  EXPECT_EQ(clock_.now() - t0, 15s);
  EXPECT_EQ(clock_.system_now() - wall0, 15s);
  // The sleepers left are due at 20 s and 30 s. The jump from 15 s passes both, and b must still
  // come before c.
  EXPECT_EQ(clock_.advance(1h), 2u);
  step();
  EXPECT_EQ(log_, "a1 a2 b c ");
  // A sleep counts from the time it was asked for; a non-positive one returns at once.
  spawn(ctx_.get_executor(), sleeper(clock_, 0s, "now", log_));
  spawn(ctx_.get_executor(), sleeper(clock_, 5s, "later", log_));
  step();
  EXPECT_EQ(log_, "a1 a2 b c now ");
  clock_.advance(5s);
  step();
  EXPECT_EQ(log_, "a1 a2 b c now later ");
}

TEST_F(ManualTime, CancelledSleeperLeavesAndClockDeathReleasesTheRest) {
  Task cancelled = spawn(ctx_.get_executor(), sleeper(clock_, 10s, "x", log_));
  Task orphan;
  // Held by pointer so that this clock can be destroyed while y is still asleep on it.
  auto doomed = std::make_unique<ManualClock>();
  orphan = spawn(ctx_.get_executor(), sleeper(*doomed, 10s, "y", log_));
  step();
  EXPECT_EQ(clock_.sleepers(), 1u);
  cancelled.abort();
  step();
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_TRUE(cancelled.is_finished());
  doomed.reset();
  step();
  EXPECT_TRUE(orphan.is_finished());
  // An hour would wake x if it were still registered. The empty log shows that neither body got
  // past its sleep.
  clock_.advance(1h);
  step();
  EXPECT_EQ(log_, "");
}

// ---------------------------------------------------------------- spawn_blocking

class Blocking : public ::testing::Test {
 protected:
  Runtime rt_{2, 2};
};

TEST_F(Blocking, RunsOnThePoolAndBringsBackTheResult) {
  auto r = rt_.block_on([](asio::thread_pool& pool) -> asio::awaitable<std::pair<bool, bool>> {
    bool caller_io = on_io_thread();
    bool worker_io = co_await spawn_blocking(pool, [] { return on_io_thread(); });
    co_return std::pair{caller_io, worker_io};
  }(rt_.blocking_pool()));
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);  // blocking forms are allowed there

  // A unique_ptr cannot be copied, so this compiles only if the result is moved the whole way back
  // from the pool.
  auto owned = rt_.block_on(spawn_blocking(
      rt_.blocking_pool(), [] { return std::make_unique<std::string>("move-only"); }));
  EXPECT_EQ(*owned, "move-only");
  int side = 0;
  rt_.block_on(spawn_blocking(rt_.blocking_pool(), [&side] { side = 3; }));
  EXPECT_EQ(side, 3);
}

TEST_F(Blocking, ExceptionsReachTheAwaiterNotThePool) {
  auto thrower = []() -> int { throw std::runtime_error("device gone"); };
  try {
    // The exception is thrown on a pool thread and has to surface here, out of block_on, with its
    // type and text kept.
    rt_.block_on(spawn_blocking(rt_.blocking_pool(), thrower));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device gone");
  }
  // The pool still works.
  EXPECT_EQ(rt_.block_on(spawn_blocking(rt_.blocking_pool(), [] { return 5; })), 5);
}

// ---------------------------------------------------------------- with_timeout

class Timeout : public ::testing::Test {
 protected:
  Runtime rt_{2, 2};
  ManualClock clock_;
};

// The blocking call cannot be cancelled; the limit must return without it, and its late result
// (heap memory) must be dropped safely once it comes.
TEST_F(Timeout, LimitReturnsWithoutWaitingForAnUncancellableCall) {
  // Holds the job inside its call until the test has seen the timeout, so the order of events does
  // not depend on speed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> call_done;
  auto call_done_f = call_done.get_future();
  std::atomic<bool> finished{false};

  std::promise<std::expected<std::string, TimedOut>> result;
  auto result_f = result.get_future();
  // What the coroutine needs is passed as parameters, not captured: the lambda object dies at the
  // end of this statement, while parameters live in the coroutine frame.
  spawn(rt_.executor(),
        [](Runtime& rt, Clock& clock, std::shared_future<void> released_f,
           std::atomic<bool>& finished_flag, std::promise<void> call_done_p,
           std::promise<std::expected<std::string, TimedOut>> out) -> asio::awaitable<void> {
          auto job = [released_f, &finished_flag, done = std::move(call_done_p)]() mutable {
            // The wait is bounded so that a failing test cannot block a pool thread forever.
            released_f.wait_for(kHangLimit);
            finished_flag = true;
            done.set_value();
            return std::string(4096, 'x');
          };
          out.set_value(
              co_await with_timeout(spawn_blocking(rt.blocking_pool(), std::move(job)), 5s, clock));
        }(rt_, clock_, released, finished, std::move(call_done), std::move(result)));

  // The limit counts from when its sleeper registers. Advancing before that would move the clock
  // too early, and the 5 s would then never run out.
  clock_.wait_for_sleepers(1);
  clock_.advance(5s);
  EXPECT_EQ(get_or_fail(result_f), std::unexpected(TimedOut{}));
  EXPECT_FALSE(finished.load());  // returned while the call still ran
  release.set_value();
  // The job writes to the local finished by reference. call_done is set after that write, so
  // waiting for it keeps the local alive long enough.
  get_or_fail(call_done_f);
}

TEST_F(Timeout, RealTimeLimitOnASleepOfSeconds) {
  const auto start = std::chrono::steady_clock::now();
  // No clock is passed here, so the limit runs in real time: 100 ms against a call of 3 s. The
  // bound of 2.5 s below leaves room for a slow machine and still proves that the call was not
  // waited for.
  auto r = rt_.block_on(with_timeout(spawn_blocking(rt_.blocking_pool(),
                                                    [] {
                                                      std::this_thread::sleep_for(3s);
                                                      return 1;
                                                    }),
                                     100ms));
  EXPECT_EQ(r, std::unexpected(TimedOut{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // generous, and below 3 s
}

// A cancellable operation is told to stop when the limit fires.
asio::awaitable<int> sleep_then(Clock& clock, Clock::duration d, int v, Gate aborted) {
  try {
    co_await clock.sleep(d);
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) aborted->set();
    // Rethrown so that the operation still ends as cancelled; the gate only records that the
    // cancellation arrived here.
    throw;
  }
  co_return v;
}

TEST_F(Timeout, FirstToFinishWinsAndTheLoserIsCancelled) {
  Gate aborted = make_gate();
  std::promise<std::expected<int, TimedOut>> p;
  auto f = p.get_future();
  // The lambda captures nothing, so its coroutines depend only on their parameters. The clock is
  // the one reference among them, and it belongs to the fixture.
  auto run = [](Clock& clock, Clock::duration op, Clock::duration limit, Gate op_aborted,
                std::promise<std::expected<int, TimedOut>> out) -> asio::awaitable<void> {
    out.set_value(co_await with_timeout(sleep_then(clock, op, 7, op_aborted), limit, clock));
  };

  // The limit fires first: TimedOut, and the operation's sleep is cancelled, not left behind.
  spawn(rt_.executor(), run(clock_, 1h, 10s, aborted, std::move(p)));
  // One sleeper is the operation, the other the limit. Both must be registered before time moves,
  // or the race would not be between the two.
  clock_.wait_for_sleepers(2);
  clock_.advance(10s);
  EXPECT_EQ(get_or_fail(f), std::unexpected(TimedOut{}));
  // The operation's sleep of an hour is not due after 10 s, so only its cancellation can bring the
  // count to zero.
  clock_.wait_for_sleepers(0);
  rt_.block_on(aborted->wait());  // the operation saw operation_aborted

  // The operation finishes first: its value, and the limit's sleeper is removed at once.
  std::promise<std::expected<int, TimedOut>> p2;
  auto f2 = p2.get_future();
  Gate not_aborted = make_gate();
  spawn(rt_.executor(), run(clock_, 1s, 10s, not_aborted, std::move(p2)));
  clock_.wait_for_sleepers(2);
  // The clock already stands at 10 s, so the operation is due at 11 s and its limit at 20 s. One
  // more second reaches only the operation.
  clock_.advance(1s);
  EXPECT_EQ(get_or_fail(f2), 7);
  // Checked without waiting: the limit's sleeper must be gone by the time the result is handed
  // out.
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_FALSE(not_aborted->is_set());
}

TEST_F(Timeout, VoidOperationsExceptionsAndImmediateResults) {
  auto quick = []() -> asio::awaitable<void> { co_return; };
  // Nobody advances the clock here, so the limit of an hour cannot fire and only the operation can
  // end the wait.
  EXPECT_TRUE(rt_.block_on(with_timeout(quick(), 1h, clock_)));
  auto slow = [](Clock& c) -> asio::awaitable<void> { co_await c.sleep(1h); };
  std::promise<std::expected<void, TimedOut>> p;
  auto f = p.get_future();
  // The operation is built outside and moved in as a parameter, so the frame of this task owns it
  // until with_timeout takes it over.
  spawn(rt_.executor(),
        [](asio::awaitable<void> op, Clock& c,
           std::promise<std::expected<void, TimedOut>> out) -> asio::awaitable<void> {
          out.set_value(co_await with_timeout(std::move(op), 1s, c));
        }(slow(clock_), clock_, std::move(p)));
  clock_.wait_for_sleepers(2);
  clock_.advance(1s);
  EXPECT_EQ(get_or_fail(f), std::unexpected(TimedOut{}));

  auto fails = []() -> asio::awaitable<int> {
    throw std::runtime_error("op failed");
    // Never reached, but a co_return makes this lambda a coroutine, so the exception comes when it
    // is awaited and not when it is called.
    co_return 0;
  };
  EXPECT_THROW(rt_.block_on(with_timeout(fails(), 1h, clock_)), std::runtime_error);
  // An operation that fails must take its limit's sleeper with it, just as one that returns a
  // value does.
  clock_.wait_for_sleepers(0);
}

TEST_F(Timeout, CancellingTheCallerCancelsBoth) {
  auto body = [](Clock& c) -> asio::awaitable<void> {
    // Both sleeps last an hour on a clock that stands still, so only the abort below can end them.
    auto r = co_await with_timeout(c.sleep(1h), 1h, c);
    (void)r;
  };
  Task t = spawn(rt_.executor(), body(clock_));
  clock_.wait_for_sleepers(2);
  t.abort();
  EXPECT_EQ(rt_.block_on(t.join()), TaskEnd::Aborted);
  clock_.wait_for_sleepers(0);
}

// ---------------------------------------------------------------- Task

class Tasks : public ::testing::Test {
 protected:
  // Same scheme as in ManualTime: everything runs on the test's own thread, and only inside this
  // call, so the state between two steps is exact.
  void step() {
    ctx_.poll();
    ctx_.restart();
  }
  asio::io_context ctx_;
};

// The counter tells how far the body got: 0 not started, 1 waiting at the gate, 2 past it. It is
// shared so that the test can read it after the frame has gone.
asio::awaitable<void> wait_gate(Gate g, std::shared_ptr<int> reached) {
  ++*reached;
  co_await g->wait();
  ++*reached;
}

TEST_F(Tasks, AbortStopsTheTaskAtItsSuspensionPoint) {
  auto reached = std::make_shared<int>(0);
  // Nobody else keeps this gate, so it can never be set and only an abort ends the wait.
  Task t = spawn(ctx_.get_executor(), wait_gate(make_gate(), reached));
  step();
  EXPECT_EQ(*reached, 1);
  EXPECT_FALSE(t.is_finished());
  t.abort();
  step();
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(*reached, 1);  // never went past the wait
  t.abort();               // finished: nothing happens
  step();
}

TEST_F(Tasks, AbortBeforeTheFirstStepAndSelfAbortDoNotBringDownTheThread) {
  auto reached = std::make_shared<int>(0);
  Task early = spawn(ctx_.get_executor(), wait_gate(make_gate(), reached));
  // The context has not been polled yet, so the abort meets a task whose body has not begun.
  early.abort();
  step();
  EXPECT_TRUE(early.is_finished());

  // The body needs its own handle, which exists only once spawn has returned. The shared Task is
  // filled in before step() first runs the body.
  auto self = std::make_shared<Task>();
  *self = spawn(ctx_.get_executor(), [](std::shared_ptr<Task> self_task) -> asio::awaitable<void> {
    self_task->abort();  // emitted while the body runs, before it ever suspended
    // The first suspension point after the abort. The cancellation has to take effect here, so the
    // line below must not be reached.
    co_await yield_once();
    ADD_FAILURE() << "went on after abort";
  }(self));
  step();
  EXPECT_TRUE(self->is_finished());
  Task joined =
      spawn(ctx_.get_executor(), [](std::shared_ptr<Task> self_task) -> asio::awaitable<void> {
        // The task ended in the step before, so this also checks that join() on a finished task
        // returns and still knows how it ended.
        EXPECT_EQ(co_await self_task->join(), TaskEnd::Aborted);
      }(self));
  step();
  EXPECT_TRUE(joined.is_finished());
}

TEST_F(Tasks, EndsAreToldApartAndFailuresReported) {
  std::string reported;
  // The reporter refers to the local string, so it is cleared below, before the test returns.
  set_task_failure_reporter([&](std::string_view what) { reported = what; });
  Task ok = spawn(ctx_.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  Task bad = spawn(ctx_.get_executor(), []() -> asio::awaitable<void> {
    co_await yield_once();
    throw std::runtime_error("boom");
  }());
  std::vector<TaskEnd> ends;
  spawn(ctx_.get_executor(),
        [](Task a, Task b, std::vector<TaskEnd>& out_ends) -> asio::awaitable<void> {
          // The joins run one after the other, so the vector follows the order of the joins,
          // whichever task ended first.
          out_ends.push_back(co_await a.join());
          out_ends.push_back(co_await b.join());
        }(ok, bad, ends));
  step();
  set_task_failure_reporter(nullptr);
  EXPECT_EQ(ends, (std::vector{TaskEnd::Completed, TaskEnd::Failed}));
  EXPECT_EQ(reported, "boom");
}

TEST_F(Tasks, DroppingTheHandleDetaches) {
  auto reached = std::make_shared<int>(0);
  Gate g = make_gate();
  { spawn(ctx_.get_executor(), wait_gate(g, reached)); }
  step();
  // The handle is long gone. The count of 2 shows that the task still waited at the gate and went
  // on from it.
  g->set();
  step();
  EXPECT_EQ(*reached, 2);
}

// ---------------------------------------------------------------- run_on_own_strand

asio::awaitable<int> answer_after_a_step(int value) {
  // Yields first, so that the value or the exception comes from a resumed coroutine and not from
  // its very first run.
  co_await yield_once();
  if (value < 0) throw std::runtime_error("negative");
  co_return value;
}

asio::awaitable<int> wait_then_tell(Gate g, std::shared_ptr<std::atomic<int>> reached) {
  ++*reached;
  try {
    co_await g->wait();
  } catch (const boost::system::system_error&) {
    // Stopped from outside: still ends with a result, after one more step.
  }
  // After a cancellation, Asio makes the next co_await of the coroutine throw operation_aborted.
  // Without this reset the yield below would throw and the -1 would never be returned.
  co_await asio::this_coro::reset_cancellation_state();
  co_await yield_once();
  ++*reached;
  co_return -1;
}

// The result goes to shared memory because the task itself returns void and its handle only tells
// how it ended.
asio::awaitable<void> store_result(asio::awaitable<int> op, std::shared_ptr<int> out) {
  *out = co_await std::move(op);
}

TEST(RunOnOwnStrand, GivesBackTheValueOrTheException) {
  Runtime rt(4);
  EXPECT_EQ(rt.block_on(run_on_own_strand(rt.executor(), answer_after_a_step(42))), 42);
  EXPECT_THROW(rt.block_on(run_on_own_strand(rt.executor(), answer_after_a_step(-1))),
               std::runtime_error);
}

TEST(RunOnOwnStrand, CancellingTheWaiterStopsTheBodyAndWaitsForItsEnd) {
  Runtime rt(4);
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto out = std::make_shared<int>(0);
  Task outer = spawn(
      rt.executor(),
      store_result(run_on_own_strand(rt.executor(), wait_then_tell(make_gate(), reached)), out));
  while (reached->load() == 0) std::this_thread::yield();
  // The loop above has seen the counter leave 0, so the body has started and the abort cannot come
  // before it.
  outer.abort();
  // Completed and not Aborted: the body swallowed the cancellation and returned a value, and the
  // waiter received it.
  EXPECT_EQ(rt.block_on(outer.join()), TaskEnd::Completed);
  EXPECT_EQ(reached->load(), 2);  // the body had ended before the waiter went on
  EXPECT_EQ(*out, -1);
}

// The body ends on another thread at about the moment the waiter is aborted; under the
// sanitizers a forwarded cancellation into a finished spawn shows as a use after free.
TEST(RunOnOwnStrand, AbortRacingTheBodysEndIsSafe) {
  Runtime rt(4);
  for (int i = 0; i < 5000; ++i) {
    auto out = std::make_shared<int>(0);
    Task outer = spawn(rt.executor(),
                       store_result(run_on_own_strand(rt.executor(), answer_after_a_step(i)), out));
    // The pause before the abort varies from 0 to 63 yields, for instance 2 for i = 130, so that
    // the abort lands before, during and after the body's end.
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
    outer.abort();
    const TaskEnd end = rt.block_on(outer.join());
    // Both ends are right, depending on who wins. A completed task must have stored its own i, and
    // since i is never negative the body does not throw, so Failed would be an error.
    if (end == TaskEnd::Completed) {
      EXPECT_EQ(*out, i);
    } else {
      EXPECT_EQ(end, TaskEnd::Aborted);
    }
  }
}

// ---------------------------------------------------------------- Runtime

TEST(RuntimeThreads, MarksItsIoThreadsOnlyAndStopsWithTasksPending) {
  EXPECT_FALSE(on_io_thread());
  Runtime rt(3, 1);
  EXPECT_TRUE(rt.block_on([]() -> asio::awaitable<bool> { co_return on_io_thread(); }()));
  std::promise<bool> in_pool;
  auto f = in_pool.get_future();
  asio::post(rt.blocking_pool(), [&] { in_pool.set_value(on_io_thread()); });
  EXPECT_FALSE(get_or_fail(f));
  {
    // Marks the test's own thread for as long as the scope lasts; the check after the block shows
    // that the mark is taken back.
    IoThreadScope mark;
    EXPECT_TRUE(on_io_thread());
  }
  EXPECT_FALSE(on_io_thread());
  // Tasks that would wait forever do not keep stop() from returning.
  for (int i = 0; i < 4; ++i) spawn(rt.executor(), wait_gate(make_gate(), std::make_shared<int>()));
  rt.stop();
  // A second stop() must return as well and do no harm.
  rt.stop();
}

// The thread each executor's handlers ran on, `rounds` posts each.
std::vector<std::set<std::thread::id>> threads_behind(const std::vector<asio::any_io_executor>& exs,
                                                      int rounds) {
  std::vector<std::set<std::thread::id>> seen(exs.size());
  std::mutex mu;
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < exs.size(); ++i) {
    for (int r = 0; r < rounds; ++r) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      // The index is copied because the loop changes it, and the promise is kept alive by its
      // pointer. The other locals are references, which holds because the function waits for the
      // handlers before it returns.
      asio::post(exs[i], [&, i, p] {
        {
          std::lock_guard lk(mu);
          // A handler that runs off the io threads leaves no entry, so a set of exactly one id
          // proves both that an io thread ran the posts and that it was always the same one.
          if (on_io_thread()) seen[i].insert(std::this_thread::get_id());
        }
        // After the unlock: the last one lets the caller return and take `mu` with it.
        p->set_value();
      });
    }
  }
  for (auto& f : done) get_or_fail(f);
  return seen;
}

TEST(RuntimeContexts, PerThreadHandsEachThreadItsOwnContextInTurn) {
  asio::thread_pool pool(1);
  // Optional, so that the runtime can be destroyed in the middle of the test and what it leaves
  // behind can be checked.
  std::optional<Runtime> rt;
  rt.emplace(3, pool, IoContexts::PerThread);
  std::vector<asio::any_io_executor> turn;
  for (int i = 0; i < 6; ++i) turn.push_back(rt->next_executor());
  EXPECT_EQ(turn[0], rt->executor());
  // Six calls over three contexts: entries 0 to 2 are the first round, and 3 to 5 must repeat them
  // in the same order.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(turn[i], turn[i + 3]) << i;
  EXPECT_NE(turn[0], turn[1]);
  EXPECT_NE(turn[1], turn[2]);
  EXPECT_NE(turn[0], turn[2]);

  // A strand over a context stays on its thread, and runtime_executor sees through it.
  turn.resize(3);
  turn.push_back(asio::make_strand(turn[1]));
  EXPECT_EQ(runtime_executor(turn[3]), turn[1]);
  const auto seen = threads_behind(turn, 50);
  std::set<std::thread::id> all;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].size(), 1u) << "executor " << i << " ran on several or no io threads";
    all.insert(*seen[i].begin());
  }
  EXPECT_EQ(seen[3], seen[1]);
  // Four executors but three threads, since the strand shares the thread of turn[1].
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(rt->block_on([]() -> asio::awaitable<bool> { co_return on_io_thread(); }()));

  // Tasks that would wait forever on any context do not keep stop() from returning, and go
  // with the runtime.
  std::vector<std::shared_ptr<int>> held;
  for (std::size_t i = 0; i < 3; ++i) {
    held.push_back(std::make_shared<int>(0));
    spawn(turn[i], wait_gate(make_gate(), held.back()));
  }
  // These executors refer to contexts of the runtime, so they are dropped before it is destroyed.
  turn.clear();
  rt->stop();
  rt->stop();
  rt.reset();
  // Each waiting frame held a second reference. A count of 1 means that the frames were destroyed
  // with the runtime.
  for (const auto& h : held) EXPECT_EQ(h.use_count(), 1);
  // The pool was handed in from outside, so the test joins it itself, after the runtime that used
  // it has gone.
  pool.join();
}

TEST(RuntimeContexts, SharedHandsOutTheOneContext) {
  asio::thread_pool pool(1);
  Runtime rt(2, pool);
  // By default the contexts are not split by thread, so each call must give the same executor,
  // even with two threads.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt.next_executor(), rt.executor());
  pool.join();
}

TEST(RuntimeThreads, BlockOnRethrows) {
  Runtime rt(1, 1);
  auto fails = []() -> asio::awaitable<int> {
    throw std::logic_error("inside");
    co_return 1;
  };
  EXPECT_THROW(rt.block_on(fails()), std::logic_error);
}

}  // namespace
}  // namespace hub::rt::test
