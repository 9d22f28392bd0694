#pragma once
// Loopback peers for the WebSocket service tests: a plain TCP client for what is not a
// WebSocket client, a scripted holder of a port, system call filters, and a fixture that runs
// the service on an OS-chosen port. The WebSocket client is testing/ws_client.hpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/ws/service.hpp"
#include "core/ws/test/ws_test_support.hpp"
#include "testing/hang_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/ws_client.hpp"

namespace hub::ws::test {

using namespace std::chrono_literals;
using hub::testing::kHangLimit;

// An upgrade request without a Host header, and a client's empty Close frame.
inline constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
inline constexpr std::string_view kClientClose{"\x88\x80\x00\x00\x00\x00", 6};

// A plain TCP client of 127.0.0.1:port; every wait gives up after kHangLimit.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes);
  // What the peer sends until it closes the connection; nullopt when it kept it open.
  std::optional<std::string> read_to_end();
  void close();

 private:
  int fd_ = -1;
};

// What a stand-in holder of a port does with the one connection it takes.
struct HolderScript {
  bool websocket = true;  // else a plain TCP server
  // WebSocket: frames (testing::ws_frame, unmasked) sent after the first message was read.
  std::vector<std::string> frames;
  // Plain TCP: written after the first bytes were read (nothing when empty).
  std::string raw_reply;
  // Plain TCP: close right after accepting.
  bool close_at_once = false;
};

// A server's frame of one whole message.
std::string server_frame(hub::testing::WsOpcode opcode, std::string_view payload);
// A WebSocket holder that answers the first message with `frames`.
HolderScript websocket_holder(std::vector<std::string> frames);
// A plain TCP holder that answers the first bytes with `reply`, or closes at once.
HolderScript tcp_holder(std::string reply = "", bool close_at_once = false);

// Listens on 127.0.0.1 (an OS-chosen port) until it is destroyed, and serves one connection.
class FakeHolder {
 public:
  explicit FakeHolder(HolderScript script);
  ~FakeHolder();
  FakeHolder(const FakeHolder&) = delete;
  FakeHolder& operator=(const FakeHolder&) = delete;
  std::uint16_t port() const;
  // Waits until the connection is over; returns the first message (or bytes) it received.
  std::string received();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the system call `nr` fail with `err` on the calling thread from now on (a seccomp
// filter); false when the system does not allow it.
bool refuse_syscall_on_this_thread(long nr, int err);

// Fails the accept calls of the thread that built it with `error` until end(), or only the
// next `times` of them when that is not negative (a seccomp filter whose answers a thread of
// its own gives).
class AcceptShortage {
 public:
  explicit AcceptShortage(int error = EMFILE, int times = -1);
  ~AcceptShortage();
  AcceptShortage(const AcceptShortage&) = delete;
  AcceptShortage& operator=(const AcceptShortage&) = delete;
  // False when the system does not allow the filter.
  bool ok() const;
  // Accepts go through from now on.
  void end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ws fixture with the service over it, started on demand.
class LoopbackFixture : public WsFixture {
 protected:
  explicit LoopbackFixture(std::size_t io_threads = 2,
                           rt::IoContexts contexts = rt::IoContexts::Shared)
      : WsFixture(io_threads, test_config(), contexts) {}
  ~LoopbackFixture() override { runtime_.stop(); }

  // The server over the fixture's dispatcher, built at the first call.
  std::shared_ptr<WsServer> server();
  // Starts the service with `options` and returns the port it listens on, or 0 when it ended
  // without listening. The default port 18443 is replaced by an OS-chosen one.
  std::uint16_t start(bool lan_mode = false, WsServiceOptions options = {});
  // The error the service ended with; nullopt while it still runs after `wait`.
  std::optional<std::error_code> service_end(std::chrono::milliseconds wait = kHangLimit);
  // Waits until no connection holds an event receiver: every one has ended completely.
  bool wait_until_no_receivers();

  hub::testing::LogCapture ws_log_{"ws"};

 private:
  std::shared_ptr<WsServer> server_;
  std::shared_future<std::error_code> ended_;
};

}  // namespace hub::ws::test
