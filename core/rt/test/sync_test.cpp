// The reader-writer lock and the broadcast channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/broadcast.hpp"
#include "core/rt/rwlock.hpp"
#include "core/rt/task.hpp"
#include "core/rt/test/rt_test_util.hpp"
#include "core/rt/timeout.hpp"

namespace hub::rt::test {
namespace {

// ---------------------------------------------------------------- RwLock

// One io_context run by the test thread, stepped with poll(), so arrival order is exact.
class LockOrder : public ::testing::Test {
 protected:
  // A holder: takes the lock, logs "<name>+", holds it until its gate opens, logs "<name>-".
  void holder(std::string name, bool write, Gate gate) {
    spawn(ctx_.get_executor(), hold(this, std::move(name), write, std::move(gate)));
    ctx_.poll();
    ctx_.restart();
  }
  static asio::awaitable<void> hold(LockOrder* self, std::string name, bool write, Gate gate) {
    if (write) {
      auto g = co_await self->lock_.write();
      self->log_ += name + "+ ";
      co_await gate->wait();
    } else {
      auto g = co_await self->lock_.read();
      self->log_ += name + "+ ";
      co_await gate->wait();
    }
    self->log_ += name + "- ";
  }
  void open(const Gate& g) {
    g->set();
    step();
  }
  void step() {
    ctx_.poll();
    ctx_.restart();
  }

  asio::io_context ctx_;
  RwLock<int> lock_{0};
  std::string log_;
};

TEST_F(LockOrder, WaitingWriterHoldsBackLaterReadersAndGrantsGoInArrivalOrder) {
  Gate r1 = make_gate(), w2 = make_gate(), r3 = make_gate(), r4 = make_gate(), w5 = make_gate();
  holder("r1", false, r1);
  holder("w2", true, w2);
  // Only a reader holds the lock, yet r3 and r4 must wait behind the writer.
  holder("r3", false, r3);
  holder("r4", false, r4);
  holder("w5", true, w5);
  EXPECT_EQ(log_, "r1+ ");
  open(r1);
  EXPECT_EQ(log_, "r1+ r1- w2+ ");
  open(w2);
  // Consecutive readers at the head go in together; the writer after them waits.
  EXPECT_EQ(log_, "r1+ r1- w2+ w2- r3+ r4+ ");
  open(r4);
  EXPECT_EQ(log_, "r1+ r1- w2+ w2- r3+ r4+ r4- ");
  open(r3);
  EXPECT_EQ(log_, "r1+ r1- w2+ w2- r3+ r4+ r4- r3- w5+ ");
  open(w5);
  EXPECT_EQ(log_, "r1+ r1- w2+ w2- r3+ r4+ r4- r3- w5+ w5- ");
}

TEST_F(LockOrder, ReadersShareAndWritesAreSeen) {
  {
    auto w = lock_.write_blocking();
    *w = 7;
  }
  Gate a = make_gate(), b = make_gate();
  holder("a", false, a);
  holder("b", false, b);
  EXPECT_EQ(log_, "a+ b+ ");
  EXPECT_EQ(*lock_.read_blocking(), 7);  // a third reader, from a plain thread
  open(a);
  open(b);
  EXPECT_EQ(log_, "a+ b+ a- b- ");
}

TEST_F(LockOrder, CancelledWaiterLeavesTheQueue) {
  Gate r1 = make_gate(), r3 = make_gate();
  holder("r1", false, r1);
  // A writer queues behind the reader, and a later reader queues behind the writer.
  Task w2 = spawn(ctx_.get_executor(), hold(this, "w2", true, make_gate()));
  step();
  holder("r3", false, r3);
  EXPECT_EQ(log_, "r1+ ");

  w2.abort();
  step();
  // Its slot is gone: r3 now joins r1.
  EXPECT_TRUE(w2.is_finished());
  EXPECT_EQ(log_, "r1+ r3+ ");
  open(r1);
  open(r3);
  // Nothing is wedged: a writer gets in at once.
  auto w = lock_.write_blocking();
  *w = 1;
}

// A writer that saves while others read: readers queued behind it come in at the downgrade,
// the next writer only once the downgraded holder lets go.
TEST_F(LockOrder, DowngradeLetsQueuedReadersInButNoWriter) {
  auto w = lock_.write_blocking();
  *w = 3;
  Gate r1 = make_gate(), w2 = make_gate(), r3 = make_gate();
  holder("r1", false, r1);
  holder("w2", true, w2);
  holder("r3", false, r3);
  EXPECT_EQ(log_, "");
  auto r = std::move(w).downgrade();
  step();
  EXPECT_EQ(log_, "r1+ ");
  EXPECT_EQ(*r, 3);
  open(r1);
  EXPECT_EQ(log_, "r1+ r1- ");
  { [[maybe_unused]] auto gone = std::move(r); }
  step();
  EXPECT_EQ(log_, "r1+ r1- w2+ ");
  open(w2);
  open(r3);
  EXPECT_EQ(log_, "r1+ r1- w2+ w2- r3+ r3- ");
}

TEST_F(LockOrder, GuardsMoveAndReleaseOnce) {
  auto g1 = lock_.write_blocking();
  auto g2 = std::move(g1);
  *g2 = 5;
  { auto g3 = std::move(g2); }
  EXPECT_EQ(*lock_.read_blocking(), 5);
  auto r1 = lock_.read_blocking();
  auto r2 = lock_.read_blocking();
  r1 = std::move(r2);  // releases r1's own share
  { auto drop = std::move(r1); }
  auto w = lock_.write_blocking();  // would sleep forever if a share were leaked
  EXPECT_EQ(*w, 5);
}

TEST_F(LockOrder, TryReadNeverWaits) {
  {
    auto r = lock_.read_blocking();
    auto shared = lock_.try_read();
    ASSERT_TRUE(shared) << "readers share";
  }
  {
    auto w = lock_.write_blocking();
    *w = 7;
    EXPECT_FALSE(lock_.try_read()) << "a writer holds it";
  }
  auto r = lock_.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 7);
}

// Holders must see each other's exclusion, and writes must all land.
struct Shared {
  long counter = 0;
};

class LockContention : public ::testing::Test {
 protected:
  void check_read() {
    if (writers_in_.load() != 0) ++violations_;
  }
  void enter_write() {
    if (writers_in_.fetch_add(1) != 0 || readers_in_.load() != 0) ++violations_;
  }

  static asio::awaitable<void> async_user(LockContention* self, int rounds, int id) {
    for (int i = 0; i < rounds; ++i) {
      if ((i + id) % 3 == 0) {
        auto w = co_await self->lock_.write();
        self->enter_write();
        ++w->counter;
        co_await yield_once();  // hold across a suspension
        --self->writers_in_;
      } else {
        auto r = co_await self->lock_.read();
        ++self->readers_in_;
        self->check_read();
        co_await yield_once();
        --self->readers_in_;
      }
    }
  }

  void thread_user(int rounds, int id) {
    for (int i = 0; i < rounds; ++i) {
      if ((i + id) % 3 == 0) {
        auto w = lock_.write_blocking();
        enter_write();
        ++w->counter;
        std::this_thread::yield();
        --writers_in_;
      } else {
        auto r = lock_.read_blocking();
        ++readers_in_;
        check_read();
        std::this_thread::yield();
        --readers_in_;
      }
    }
  }

  // Takes the write lock under ever-changing time limits, many of them shorter than the wait.
  static asio::awaitable<void> impatient_user(LockContention* self, std::atomic<int>& timed_out,
                                              std::atomic<int>& got) {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await with_timeout(self->lock_.write(), std::chrono::microseconds(i % 50));
      if (!r) {
        ++timed_out;
        continue;
      }
      ++got;
      self->enter_write();
      ++(*r)->counter;
      --self->writers_in_;
    }
  }

  static long writes(int rounds, int id) {
    long n = 0;
    for (int i = 0; i < rounds; ++i) n += (i + id) % 3 == 0;
    return n;
  }

  RwLock<Shared> lock_;
  std::atomic<int> readers_in_{0}, writers_in_{0}, violations_{0};
};

TEST_F(LockContention, BlockingThreadsAndCoroutinesKeepExclusion) {
  constexpr int kRounds = 400, kCoroutines = 8, kThreads = 6;
  long expected = 0;
  {
    Runtime rt(4, 1);
    std::vector<Task> tasks;
    for (int i = 0; i < kCoroutines; ++i) {
      tasks.push_back(spawn(rt.executor(), async_user(this, kRounds, i)));
      expected += writes(kRounds, i);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this, i] { thread_user(kRounds, 100 + i); });
      expected += writes(kRounds, 100 + i);
    }
    for (auto& t : threads) t.join();
    for (auto& t : tasks) EXPECT_EQ(rt.block_on(t.join()), TaskEnd::Completed);
  }
  EXPECT_EQ(violations_.load(), 0);
  EXPECT_EQ(lock_.read_blocking()->counter, expected);
}

// Waiters that give up at random moments, some exactly as they are granted, never wedge it.
TEST_F(LockContention, WaitersGivingUpNeverWedgeTheLock) {
  Runtime rt(4, 1);
  std::atomic<int> timed_out{0}, got{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(spawn(rt.executor(), impatient_user(this, timed_out, got)));
  std::thread plain([this] { thread_user(300, 1); });
  plain.join();
  for (auto& t : tasks) EXPECT_EQ(rt.block_on(t.join()), TaskEnd::Completed);
  EXPECT_EQ(timed_out + got, 8 * 200);
  EXPECT_EQ(violations_.load(), 0);
  // Every share and every queue slot has been given back.
  EXPECT_EQ(lock_.write_blocking()->counter, got.load() + writes(300, 1));
}

using LockRefusalDeathTest = LockOrder;

TEST_F(LockRefusalDeathTest, BlockingFormsRefuseOnIoThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1, 1);
        rt.block_on([](RwLock<int>& lock) -> asio::awaitable<void> {
          (void)lock.read_blocking();
          co_return;
        }(lock_));
      },
      "programming error: RwLock::read_blocking on an io thread");
  EXPECT_DEATH(
      {
        IoThreadScope mark;  // a thread that runs an io_context itself
        (void)lock_.write_blocking();
      },
      "programming error: RwLock::write_blocking on an io thread");
}

// ---------------------------------------------------------------- Broadcast

TEST(Broadcast, FansOutInOrderToEveryReceiver) {
  auto tx = Broadcast<std::string>::open();
  std::vector<Receiver<std::string>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  for (int i = 0; i < 10; ++i) {
    auto sent = tx.send("v" + std::to_string(i));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 3u);
  }
  for (auto& rx : rxs) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rx.try_recv(), "v" + std::to_string(i));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError(Empty{}));
  }
}

TEST(Broadcast, SendWithoutReceiversFailsAndLeavesNoTrace) {
  auto tx = Broadcast<std::string>::open();
  { auto gone = tx.subscribe(); }
  auto r = tx.send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "lost");  // handed back
  auto rx = tx.subscribe();            // sees only what comes after it
  EXPECT_EQ(rx.try_recv().error(), TryRecvError(Empty{}));
  ASSERT_TRUE(tx.send("seen"));
  EXPECT_EQ(rx.try_recv(), "seen");
}

TEST(Broadcast, LaggingReceiverSkipsTheOldestAndLearnsHowMany) {
  auto tx = Broadcast<int>::open();  // 64 slots
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(fast.try_recv(), i);
  }
  asio::io_context ctx;
  std::vector<std::expected<int, RecvError>> got;
  asio::co_spawn(
      ctx,
      [](Receiver<int>& rx, auto& out_got) -> asio::awaitable<void> {
        for (int i = 0; i < 65; ++i) out_got.push_back(co_await rx.recv());
      }(slow, got),
      asio::detached);
  ctx.run();
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(got[0], std::unexpected(RecvError(Lagged{36})));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i + 1], 36 + i);
  EXPECT_EQ(slow.try_recv().error(), TryRecvError(Empty{}));
  // Lag is counted from where this receiver stood, not from the channel's start.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(slow.try_recv().error(), TryRecvError(Lagged{6}));
  EXPECT_EQ(slow.try_recv(), 6);
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
  auto tx = std::make_unique<Sender<int>>(Broadcast<int>::open(4));
  auto rx = tx->subscribe();
  auto clone = std::make_unique<Sender<int>>(*tx);
  ASSERT_TRUE(clone->send(1));
  tx.reset();
  ASSERT_TRUE(clone->send(2));  // the clone sends on after the original went
  EXPECT_EQ(rx.try_recv(), 1);
  clone.reset();
  // What was sent before the close is still delivered; then Closed, for good.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError(Closed{}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError(Closed{}));
}

asio::awaitable<void> recv_one(Receiver<int> rx, std::promise<std::expected<int, RecvError>> p) {
  p.set_value(co_await rx.recv());
}

TEST(Broadcast, SendAndCloseWakeAReceiverWaitingOnAnotherThread) {
  Runtime rt(2, 1);
  for (int round = 0; round < 50; ++round) {  // the wake comes before or after the wait begins
    auto tx = std::make_unique<Sender<int>>(Broadcast<int>::open());
    std::promise<std::expected<int, RecvError>> p1, p2;
    auto f1 = p1.get_future();
    auto f2 = p2.get_future();
    spawn(rt.executor(), recv_one(tx->subscribe(), std::move(p1)));
    spawn(rt.executor(), recv_one(tx->subscribe(), std::move(p2)));
    ASSERT_TRUE(tx->send(round));
    EXPECT_EQ(get_or_fail(f1), round);
    EXPECT_EQ(get_or_fail(f2), round);

    std::promise<std::expected<int, RecvError>> p3;
    auto f3 = p3.get_future();
    spawn(rt.executor(), recv_one(tx->subscribe(), std::move(p3)));
    tx.reset();
    EXPECT_EQ(get_or_fail(f3), std::unexpected(RecvError(Closed{})));
  }
}

// A thread outside the runtimes, blocked with a limit no test waits out: only a value, or a
// stop flag raised and then announced through any receiver, lets it go.
TEST(Broadcast, BlockingWaitEndsOnAValueOrAStop) {
  constexpr auto kNever = std::chrono::hours(1);
  auto tx = Broadcast<int>::open();
  for (int round = 0; round < 50; ++round) {  // the wake comes before or after the wait begins
    auto rx = tx.subscribe();
    const auto other = tx.subscribe();
    std::atomic<bool> stop{false};
    std::promise<bool> on_value, on_stop;
    auto value_woke = on_value.get_future();
    auto stop_woke = on_stop.get_future();
    std::thread waiter([&] {
      on_value.set_value(rx.wait_for(kNever, stop));
      EXPECT_EQ(rx.try_recv(), round);
      on_stop.set_value(rx.wait_for(kNever, stop));
    });
    ASSERT_TRUE(tx.send(round));
    EXPECT_TRUE(get_or_fail(value_woke));
    stop.store(true);
    other.wake_blocked();
    EXPECT_FALSE(get_or_fail(stop_woke)) << "nothing to take: woken by the stop";
    waiter.join();
  }
}

TEST(Broadcast, BlockingWaitOnAClosedChannelOnlyWaits) {
  auto tx = std::make_unique<Sender<int>>(Broadcast<int>::open());
  auto rx = tx->subscribe();
  ASSERT_TRUE(tx->send(1));
  tx.reset();
  const std::atomic<bool> stop{false};
  EXPECT_TRUE(rx.wait_for(std::chrono::milliseconds(0), stop)) << "the value sent before the close";
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(20), stop))
      << "closed and drained: nothing will come, and a caller's loop must not spin on it";
}

TEST(Broadcast, WaitingRecvIsCancellable) {
  Runtime rt(2, 1);
  auto tx = Broadcast<int>::open();
  std::promise<std::expected<int, RecvError>> never;
  Task t = spawn(rt.executor(), recv_one(tx.subscribe(), std::move(never)));
  EXPECT_EQ(tx.receiver_count(), 1u);
  t.abort();
  EXPECT_EQ(rt.block_on(t.join()), TaskEnd::Aborted);
  // The receiver went with the task's frame; nobody is left to send to.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(1));
}

// Many senders on plain threads, receivers on two io_contexts: every value is either received,
// in each sender's order, or counted in a Lagged report.
struct Tally {
  std::vector<int> next;  // per sender: the value expected next
  std::uint64_t received = 0, lagged = 0;
  bool ordered = true, closed = false;
};

asio::awaitable<void> tally(Receiver<std::pair<int, int>> rx, int senders, std::promise<Tally> p) {
  Tally t;
  t.next.assign(senders, 0);
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      auto [sender, value] = *r;
      if (value < t.next[sender]) t.ordered = false;
      t.next[sender] = value + 1;
      ++t.received;
    } else if (auto* lag = std::get_if<Lagged>(&r.error())) {
      t.lagged += lag->missed;
    } else {
      t.closed = true;
      break;
    }
  }
  p.set_value(std::move(t));
}

void run_senders(std::size_t capacity, bool may_lag) {
  constexpr int kSenders = 4, kEach = 2000;
  Runtime a(2, 1), b(3, 1);
  auto tx =
      std::make_unique<Sender<std::pair<int, int>>>(Broadcast<std::pair<int, int>>::open(capacity));
  std::vector<std::future<Tally>> results;
  for (auto* rt : {&a, &b, &b}) {
    std::promise<Tally> p;
    results.push_back(p.get_future());
    spawn(rt->executor(), tally(tx->subscribe(), kSenders, std::move(p)));
  }
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, mine = *tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        auto r = mine.send({s, i});
        EXPECT_TRUE(r);
      }
    });
  }
  tx.reset();
  for (auto& t : threads) t.join();  // the last clone goes here: the receivers see Closed
  for (auto& f : results) {
    Tally t = get_or_fail(f);
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(t.received + t.lagged, std::uint64_t{kSenders} * kEach);
    if (!may_lag) {
      EXPECT_EQ(t.lagged, 0u);
      for (int n : t.next) EXPECT_EQ(n, kEach);
    }
  }
}

TEST(Broadcast, ConcurrentSendersLoseNoValueAndNoWakeUp) { run_senders(4 * 2000, false); }

TEST(Broadcast, ConcurrentSendersWithLagAccountForEveryValue) { run_senders(64, true); }

}  // namespace
}  // namespace hub::rt::test
