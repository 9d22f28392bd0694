#pragma once
// A small blocking WebSocket client for end-to-end tests and benchmarks: it speaks just enough
// RFC 6455 (masked text frames out, unfragmented frames in) to talk to the hub.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hub::testing {

class SimpleWsClient {
 public:
  // Connects to 127.0.0.1:port and completes the opening handshake.
  static std::expected<SimpleWsClient, std::string> connect(std::uint16_t port,
                                                            std::chrono::milliseconds limit);
  SimpleWsClient(SimpleWsClient&& o) noexcept;
  SimpleWsClient& operator=(SimpleWsClient&& o) noexcept;
  ~SimpleWsClient();

  std::expected<void, std::string> send_text(std::string_view text);
  // The next text message; other frames (ping, pong, binary) are skipped.
  std::expected<std::string, std::string> recv_text(std::chrono::milliseconds limit);
  // Sends `text` and returns the next text message whose "id" member equals `id`, skipping
  // pushed events and other replies.
  std::expected<std::string, std::string> request(std::string_view id, std::string_view text,
                                                  std::chrono::milliseconds limit);

 private:
  explicit SimpleWsClient(int fd) : fd_(fd) {}
  std::expected<void, std::string> read_exact(char* out, std::size_t n,
                                              std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;  // bytes read past the handshake
};

// A TCP port that was free a moment ago (bound to port 0, then closed).
std::uint16_t free_tcp_port();

}  // namespace hub::testing
