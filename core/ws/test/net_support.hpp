#pragma once
// Loopback peers for the WebSocket service tests: blocking clients, a scripted holder of a
// port, a log sink that io threads may write to while the test reads, and a fixture that runs
// the service on an OS-chosen port. The Beast code sits in one source file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/config.hpp"
#include "core/rt/runtime.hpp"
#include "core/ws/hub_state.hpp"
#include "core/ws/service.hpp"
#include "testing/temp_env.hpp"

namespace hub::ws::test {

using namespace std::chrono_literals;

// How long a test waits for something that only fails to come when the code is broken.
inline constexpr auto kHang = 30s;

// An upgrade request without a Host header, and a client's empty Close frame.
inline constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
inline constexpr std::string_view kClientClose{"\x88\x80\x00\x00\x00\x00", 6};
// A client's text frame carrying `payload` (under 126 bytes); its zero mask leaves it as it is.
std::string client_text_frame(std::string_view payload);

// The lines ("<level> <message>") that one logger target writes while this lives. Attach it
// before any thread logs to the target and drop it after they are gone.
class LogLines {
 public:
  explicit LogLines(std::string_view target);
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Waits until `count` lines contain `needle`; false after kHang.
  bool wait_for(std::string_view needle, std::size_t count = 1);
  std::size_t count(std::string_view needle) const;
  std::vector<std::string> lines() const;

  struct Sink;

 private:
  std::string target_;
  std::shared_ptr<Sink> sink_;
  int old_level_;
};

enum class MessageKind { Text, Binary, Ping, Closed, Error };

struct Message {
  MessageKind kind = MessageKind::Error;
  std::string text;  // the payload, or the error's text
};

// A blocking WebSocket client of 127.0.0.1:port; every wait gives up after kHang.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Whether the opening handshake succeeded, and why not.
  bool ok() const;
  const std::string& error() const;

  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool ping();
  // One text message sent as frames of the given sizes.
  bool send_fragments(const std::vector<std::size_t>& sizes);
  // The next message; Closed after the peer's Close or the end of the stream.
  Message next();
  // Whether a pong came in during the reads since the last call.
  bool pong_seen();

  // Sends `text` and returns the next text message.
  std::string request(std::string_view text);
  // The closing handshake, then the socket is closed.
  void close();
  // Closes the socket without a Close message.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP client for what is not a WebSocket client.
class RawClient {
 public:
  // A socket that is not connected yet.
  RawClient();
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  bool connect(std::uint16_t port);
  bool send(std::string_view bytes);
  // What the peer sends until it closes the connection; nullopt when it kept it open for kHang.
  std::optional<std::string> read_to_end();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a stand-in holder of a port does with the one connection it takes.
struct HolderScript {
  bool websocket = true;  // else a plain TCP server
  // WebSocket: sent after the first message was read (kinds Text, Binary, Ping).
  std::vector<Message> sends;
  // Plain TCP: written after the first bytes were read (nothing when empty).
  std::string raw_reply;
  // Plain TCP: close right after accepting.
  bool close_at_once = false;
};

// A WebSocket holder that answers the first message with `sends`.
HolderScript websocket_holder(std::vector<Message> sends);
// A plain TCP holder that answers the first bytes with `reply`, or closes at once.
HolderScript tcp_holder(std::string reply = "", bool close_at_once = false);

// Listens on 127.0.0.1 (an OS-chosen port) until it is destroyed, and serves one connection.
class FakeHolder {
 public:
  explicit FakeHolder(HolderScript script);
  ~FakeHolder();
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

// Fails the accept calls of the thread that built it with EMFILE until end() (a seccomp filter
// whose answers a thread of its own gives).
class AcceptShortage {
 public:
  AcceptShortage();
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

// The default test configuration: a salt and a pairing code.
base::HubConfig net_test_config();
inline constexpr std::string_view kPairingCode = "234567";

// A hub state on a private home, a runtime, and the service started on demand.
class HubNetFixture : public ::testing::Test {
 protected:
  explicit HubNetFixture(std::size_t io_threads = 2);
  ~HubNetFixture() override;

  // Starts the service with `options` and returns the port it listens on, or 0 when it ended
  // without listening. The default port 18443 is replaced by an OS-chosen one.
  std::uint16_t start(bool lan_mode = false, WsServiceOptions options = {});
  // The error the service ended with; nullopt while it still runs after `wait`.
  std::optional<std::error_code> service_end(std::chrono::milliseconds wait = kHang);
  // Waits until no connection holds an event receiver: every one has ended completely.
  bool wait_until_no_receivers();

  hub::testing::TempHome home_;
  LogLines ws_log_{"ws"};
  LogLines diag_log_{"diag"};
  std::shared_ptr<HubState> state_;
  rt::Runtime runtime_;

 private:
  std::shared_future<std::error_code> ended_;
};

}  // namespace hub::ws::test
