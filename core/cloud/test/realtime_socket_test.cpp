// The Realtime socket on an io_context of its own against the fake cloud's Phoenix peer: what a
// dropped socket leaves behind.
#include "core/cloud/realtime_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/realtime_protocol.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_realtime.hpp"
#include "testing/hang_limit.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The frames the peer sends are never taken, so the reader fills the channel and waits to hand
// over one more. Dropping the socket must let it go: with nothing left to do, the io_context
// runs out of work (a parked reader would hold the stream and its frames until the runtime is
// destroyed).
TEST(RealtimeSocket, ADroppedSocketReleasesAReaderParkedOnAFullChannel) {
  testing::FakeCloud fake;
  testing::FakeRealtime realtime(fake);
  asio::io_context io;
  std::optional<RealtimeSocket> socket;
  std::promise<std::string> opened;
  const std::string address = realtime_address(fake.base_url(), "key");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await RealtimeSocket::connect(address, fake.ca_pem());
        if (s) socket.emplace(std::move(*s));
        opened.set_value(s ? std::string() : s.error());
      },
      asio::detached);
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  auto open = opened.get_future();
  ASSERT_EQ(open.wait_for(testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(open.get(), "");

  realtime.send_texts_at_once(std::vector<std::string>(16, R"({"event":"presence_diff"})"));
  std::this_thread::sleep_for(300ms);  // the reader takes what the channel holds, then waits
  asio::post(io, [&] { socket.reset(); });
  const bool ended = ran.wait_for(testing::kHangLimit) == std::future_status::ready;
  if (!ended) io.stop();
  ran.wait();
  EXPECT_TRUE(ended) << "the reader still waits on its channel";
  EXPECT_TRUE(realtime.wait_for_session_end());
}

}  // namespace
}  // namespace hub::cloud
