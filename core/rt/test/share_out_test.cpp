#include "core/rt/share_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hub::rt {
namespace {

namespace asio = boost::asio;

// Every index runs exactly once, whatever the split.
TEST(ShareOut, EveryIndexRunsOnce) {
  asio::thread_pool pool(3);
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 3}, {1, 3},    {2, 0},
                                                       {5, 8}, {1000, 3}, {17, 1}};
  for (const auto& [count, helpers] : cases) {
    SCOPED_TRACE(::testing::Message() << count << " indexes, " << helpers << " helpers");
    std::vector<std::atomic<int>> runs(count);
    share_out(pool, count, helpers, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
  pool.join();
}

// Free threads of the pool take part.
TEST(ShareOut, FreeThreadsOfThePoolTakePart) {
  asio::thread_pool pool(3);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  share_out(pool, 64, 3, [&](std::size_t) {
    {
      const std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    }
    // Held long enough that a helper, once posted, finds an index left.
    inside.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(inside.load(), 64);
  EXPECT_GT(threads.size(), 1u);
  pool.join();
}

// With every pool thread held, or from the pool's only thread, the caller does it all alone.
TEST(ShareOut, EndsWhenNoThreadOfThePoolIsFree) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(pool, [released] { released.wait(); });
  std::atomic<int> runs{0};
  share_out(pool, 10, 4, [&](std::size_t) { runs.fetch_add(1); });
  EXPECT_EQ(runs.load(), 10);
  release.set_value();

  std::promise<int> from_inside;
  asio::post(pool, [&] {
    std::atomic<int> n{0};
    share_out(pool, 10, 4, [&](std::size_t) { n.fetch_add(1); });
    from_inside.set_value(n.load());
  });
  EXPECT_EQ(from_inside.get_future().get(), 10);
  pool.join();
}

// A throwing index does not cut the others short: each runs, and then the exception comes out.
TEST(ShareOut, AThrowingIndexComesOutAfterTheOthersRan) {
  asio::thread_pool pool(2);
  for (std::size_t thrower : {std::size_t{0}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE(thrower);
    std::vector<std::atomic<int>> runs(8);
    EXPECT_THROW(share_out(pool, 8, 2,
                           [&](std::size_t i) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             runs[i].fetch_add(1);
                             if (i == thrower) throw std::runtime_error("index failed");
                           }),
                 std::runtime_error);
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
  pool.join();
}

}  // namespace
}  // namespace hub::rt
