#include "core/base/config_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/base/config_file.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/timeout.hpp"
#include "testing/hang_limit.hpp"
#include "testing/temp_env.hpp"

namespace hub::base {
namespace {

TEST(ConfigStore, BlockingFormsServePlainThreads) {
  boost::asio::thread_pool pool(1);
  ConfigStore store(HubConfig{}, pool);
  rt::Runtime runtime(1, pool);

  std::thread ui([&] {
    store.write_blocking()->hub.setup_done = true;
    EXPECT_TRUE(store.read_blocking()->hub.setup_done);
  });
  ui.join();
  const bool seen = runtime.block_on([](ConfigStore& s) -> boost::asio::awaitable<bool> {
    co_return (co_await s.read())->hub.setup_done;
  }(store));
  EXPECT_TRUE(seen);

  // A reader on a plain thread waits for the writer that holds the lock.
  auto writer = store.write_blocking();
  std::promise<bool> read_value;
  std::thread reader([&] { read_value.set_value(store.read_blocking()->hub.lan_mode); });
  writer->hub.lan_mode = true;
  { auto released = std::move(writer); }
  reader.join();
  EXPECT_TRUE(read_value.get_future().get());
  runtime.stop();
  pool.join();
}

// A save whose caller gives up while the file still waits for the pool.
class AbandonedSave : public ::testing::Test {
 protected:
  ~AbandonedSave() override {
    open_pool();
    runtime_.stop();
    pool_.join();
  }
  // Holds the pool's one thread until open_pool().
  void block_pool() {
    boost::asio::post(pool_, [gate = gate_.get_future().share()] { gate.wait(); });
  }
  void open_pool() {
    if (!opened_) gate_.set_value();
    opened_ = true;
  }

  static boost::asio::awaitable<bool> edit_and_give_up(ConfigStore& store, std::string id) {
    auto guard = co_await store.write();
    guard->hub.hub_id = std::move(id);
    auto saved =
        co_await rt::with_timeout(store.save(std::move(guard)), std::chrono::milliseconds(20));
    co_return !saved.has_value();
  }
  // What a later writer finds in the file once it holds the lock.
  static boost::asio::awaitable<std::string> file_seen_by_next_writer(ConfigStore& store) {
    auto guard = co_await store.write();
    auto disk = load_existing_hub_config();
    co_return disk ? disk->hub.hub_id : "(no file: " + disk.error() + ")";
  }

  hub::testing::TempHome home_;
  boost::asio::thread_pool pool_{1};
  ConfigStore store_{HubConfig{}, pool_};
  rt::Runtime runtime_{1, pool_};
  std::promise<void> gate_;
  bool opened_ = false;
};

TEST_F(AbandonedSave, KeepsTheLockUntilTheFileIsWritten) {
  block_pool();
  ASSERT_TRUE(runtime_.block_on(edit_and_give_up(store_, "first")));
  auto seen = boost::asio::co_spawn(runtime_.executor(), file_seen_by_next_writer(store_),
                                    boost::asio::use_future);
  // The abandoned save still holds the lock: the next writer waits for the file.
  EXPECT_EQ(seen.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  open_pool();
  ASSERT_EQ(seen.wait_for(hub::testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(seen.get(), "first");
}

}  // namespace
}  // namespace hub::base
