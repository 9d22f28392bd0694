#include "core/base/config_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "core/rt/runtime.hpp"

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

}  // namespace
}  // namespace hub::base
