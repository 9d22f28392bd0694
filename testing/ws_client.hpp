#pragma once
// A blocking WebSocket client of the hub for tests and benchmarks, on a plain socket: masked
// frames out (whole messages, fragments, control frames), messages in (fragments joined, pings
// answered, pongs counted), the closing handshake, and a socket dropped without one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "testing/hang_limit.hpp"

namespace hub::testing {

enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One frame as a client sends it (masked with a random key), or as a server does (unmasked).
std::string ws_frame(WsOpcode opcode, std::string_view payload, bool fin = true,
                     bool masked = true);

struct WsMessage {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  // Closed: the payload of the peer's Close (code and reason), empty at the stream's end.
  std::string payload;
};

class SimpleWsClient {
 public:
  // Connects to 127.0.0.1:port and completes the opening handshake; a non-empty `origin` is
  // sent as the Origin header, as a browser page's connection carries it.
  static std::expected<SimpleWsClient, std::string> connect(
      std::uint16_t port, std::chrono::milliseconds limit = kHangLimit,
      std::string_view origin = {});
  SimpleWsClient(SimpleWsClient&& o) noexcept;
  SimpleWsClient& operator=(SimpleWsClient&& o) noexcept;
  ~SimpleWsClient();

  std::expected<void, std::string> send_text(std::string_view text);
  // One frame as given: a fragment, a binary message, a ping, a Close.
  std::expected<void, std::string> send_frame(WsOpcode opcode, std::string_view payload,
                                              bool fin = true);

  // The next message; Closed after the peer's Close (answered with ours) or the stream's end.
  std::expected<WsMessage, std::string> next(std::chrono::milliseconds limit = kHangLimit);
  // The next text message; binary messages are skipped, the peer's Close is an error.
  std::expected<std::string, std::string> recv_text(std::chrono::milliseconds limit = kHangLimit);
  // Sends `text` and returns the next text message whose "id" member equals `id`, skipping
  // pushed events and other replies.
  std::expected<std::string, std::string> request(std::string_view id, std::string_view text,
                                                  std::chrono::milliseconds limit = kHangLimit);
  // Pongs received so far.
  std::size_t pongs() const { return pongs_; }

  // The closing handshake: our Close, then the peer's and its end of the stream (so the peer
  // closes its socket first); the socket is closed after, also on failure.
  std::expected<void, std::string> close(std::chrono::milliseconds limit = kHangLimit);
  // Closes the socket without a Close message.
  void drop();

 private:
  explicit SimpleWsClient(int fd) : fd_(fd) {}
  // Reads until `n` bytes are pending; false when the stream ends before.
  std::expected<bool, std::string> fill(std::size_t n,
                                        std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;  // bytes read and not yet taken
  std::size_t pongs_ = 0;
  bool close_sent_ = false;
  bool peer_ended_ = false;
};

// A TCP port that was free a moment ago (bound to port 0, then closed).
std::uint16_t free_tcp_port();

}  // namespace hub::testing
