// What the runtime's long-lived records keep after a burst of work: the reactor's states of
// descriptors, the records of parked coroutines, and the slots both kinds come from.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/rt/dense_slots.hpp"
#include "core/rt/test/rt_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hub::rt::test {
namespace {

// Bytes the program holds from the heap.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// ---------------------------------------------------------------- DenseSlots

// The blocks of `slots` that hold `taken`, found by address.
std::size_t blocks_spanned(const std::vector<void*>& taken, std::size_t block_bytes) {
  std::vector<std::uintptr_t> at;
  for (void* p : taken) at.push_back(reinterpret_cast<std::uintptr_t>(p));
  std::sort(at.begin(), at.end());
  std::size_t spans = at.empty() ? 0 : 1;
  for (std::size_t i = 1; i < at.size(); ++i) {
    if (at[i] - at[i - 1] > block_bytes) ++spans;
  }
  return spans;
}

TEST(DenseSlots, SlotsTakenBetweenOtherBlocksStayTogether) {
  DenseSlots slots(168, 8, 64);
  std::vector<void*> taken;
  std::vector<std::unique_ptr<char[]>> around;
  for (int i = 0; i < 640; ++i) {
    taken.push_back(slots.take());
    around.push_back(std::make_unique<char[]>(16 << 10));
  }
  EXPECT_EQ(slots.blocks(), 10u);
  EXPECT_LE(blocks_spanned(taken, 64 * 168), 10u);
  EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
  for (void* p : taken) slots.give(p);
}

TEST(DenseSlots, SlotsGivenBackAreTakenAgainBeforeANewBlock) {
  DenseSlots slots(40, 16, 32);
  std::vector<void*> first;
  for (int i = 0; i < 100; ++i) first.push_back(slots.take());
  const std::size_t blocks = slots.blocks();
  for (void* p : first) slots.give(p);
  std::vector<void*> again;
  for (int i = 0; i < 100; ++i) again.push_back(slots.take());
  EXPECT_EQ(slots.blocks(), blocks);
  EXPECT_EQ(std::set<void*>(first.begin(), first.end()),
            std::set<void*>(again.begin(), again.end()));
  EXPECT_EQ(slots.taken(), 200u);
  for (void* p : again) slots.give(p);
}

TEST(DenseSlots, SlotsAreAlignedAndLargeEnough) {
  struct Case {
    std::size_t size, align;
  };
  for (const Case c : {Case{1, 1}, Case{3, 2}, Case{24, 8}, Case{168, 8}, Case{100, 64}}) {
    DenseSlots slots(c.size, c.align, 8);
    std::vector<void*> taken;
    for (int i = 0; i < 20; ++i) taken.push_back(slots.take());
    std::sort(taken.begin(), taken.end());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const auto at = reinterpret_cast<std::uintptr_t>(taken[i]);
      EXPECT_EQ(at % std::max(c.align, alignof(void*)), 0u) << c.size << "/" << c.align;
      if (i > 0) {
        EXPECT_GE(at - reinterpret_cast<std::uintptr_t>(taken[i - 1]), c.size)
            << c.size << "/" << c.align;
      }
      // Writable through its whole size (the sanitizer checks the bounds).
      std::fill_n(static_cast<char*>(taken[i]), c.size, 'x');
    }
    for (void* p : taken) slots.give(p);
  }
}

TEST(DenseSlots, ThreadsTakingAndGivingNeverShareASlot) {
  DenseSlots slots(32, 8, 16);
  std::vector<std::thread> threads;
  std::vector<std::vector<void*>> held(4);
  for (auto& mine : held) {
    threads.emplace_back([&slots, &mine] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 10; ++i) mine.push_back(slots.take());
        for (int i = 0; i < 5; ++i) {
          slots.give(mine.back());
          mine.pop_back();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<void*> all;
  for (const auto& mine : held) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4u * 200 * 5);
  for (void* p : all) slots.give(p);
}

// ---------------------------------------------------------------- the reactor's states

TEST(ReactorStates, ComeFromTheDenseSlots) {
  DenseSlots& slots = reactor_descriptor_slots();
  asio::io_context ctx;
  const std::size_t before = slots.taken();
  {
    std::vector<asio::ip::tcp::socket> open;
    for (int i = 0; i < 300; ++i) {
      open.emplace_back(ctx);
      open.back().open(asio::ip::tcp::v4());
    }
  }
  // Sockets closed and opened again reuse the states their reactor already has.
  EXPECT_GE(slots.taken() - before, 300u);
  const std::size_t reopened = slots.taken();
  std::vector<asio::ip::tcp::socket> again;
  for (int i = 0; i < 300; ++i) {
    again.emplace_back(ctx);
    again.back().open(asio::ip::tcp::v4());
  }
  EXPECT_EQ(slots.taken(), reopened);
}

// ---------------------------------------------------------------- parked coroutines

asio::awaitable<void> wait_for(Gate gate, std::shared_ptr<int> token) {
  co_await gate->wait();
  (void)token;
}

// Parks `n` coroutines on one gate at once and lets them all go.
void park_and_release(asio::io_context& ctx, int n) {
  auto gate = make_gate();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ctx, wait_for(gate, nullptr), asio::detached);
  }
  ctx.poll();
  ctx.restart();
  gate->set();
  ctx.poll();
  ctx.restart();
}

TEST(ParkedCoroutines, TheirRecordsGoOnceTheyHaveResumed) {
  asio::io_context ctx;
  park_and_release(ctx, 10);  // the io_context's services exist
  const std::size_t before = heap_in_use();
  constexpr int kParked = 4000;
  park_and_release(ctx, kParked);
  // A few bytes a record at most (the gate's list is gone with it); a record kept per
  // coroutine holds a hundred and more.
  EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), kParked * 16u);
}

TEST(ParkedCoroutines, AreAbandonedWhenTheirIoContextGoes) {
  auto gate = make_gate();
  auto token = std::make_shared<int>(0);
  {
    asio::io_context ctx;
    for (int i = 0; i < 3; ++i) asio::co_spawn(ctx, wait_for(gate, token), asio::detached);
    ctx.poll();
    EXPECT_EQ(token.use_count(), 4);
  }
  // The frames went with the io_context; the gate outlives it and resumes nobody.
  EXPECT_EQ(token.use_count(), 1);
  gate->set();
}

}  // namespace
}  // namespace hub::rt::test
