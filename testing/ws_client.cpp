#include "testing/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

namespace hub::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view step) {
  return std::string(step) + ": " + std::strerror(errno);
}

bool wait_readable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::expected<SimpleWsClient, std::string> SimpleWsClient::connect(
    std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  SimpleWsClient client(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return std::unexpected(errno_text("connect"));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const std::string head =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!write_all(fd, head)) return std::unexpected(errno_text("send handshake"));
  std::string reply;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, deadline)) return std::unexpected("handshake: no answer in time");
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::unexpected("handshake: connection closed");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = reply.find("\r\n\r\n") + 4;
  if (!reply.starts_with("HTTP/1.1 101")) {
    return std::unexpected("handshake refused: " + reply.substr(0, reply.find("\r\n")));
  }
  client.pending_ = reply.substr(end);
  return client;
}

SimpleWsClient::SimpleWsClient(SimpleWsClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}

SimpleWsClient& SimpleWsClient::operator=(SimpleWsClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

SimpleWsClient::~SimpleWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SimpleWsClient::send_text(std::string_view text) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  const std::size_t n = text.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng() & 0xFF);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  if (!write_all(fd_, frame)) return std::unexpected(errno_text("send"));
  return {};
}

std::expected<void, std::string> SimpleWsClient::read_exact(char* out, std::size_t n,
                                                            Clock::time_point deadline) {
  std::size_t got = 0;
  const std::size_t from_pending = std::min(n, pending_.size());
  std::memcpy(out, pending_.data(), from_pending);
  pending_.erase(0, from_pending);
  got = from_pending;
  while (got < n) {
    if (!wait_readable(fd_, deadline)) return std::unexpected("no message in time");
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected("connection closed");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::expected<std::string, std::string> SimpleWsClient::recv_text(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    unsigned char h[2];
    if (auto r = read_exact(reinterpret_cast<char*>(h), 2, deadline); !r) {
      return std::unexpected(r.error());
    }
    const int opcode = h[0] & 0x0F;
    std::uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t k = len == 126 ? 2 : 8;
      if (auto r = read_exact(reinterpret_cast<char*>(ext), k, deadline); !r) {
        return std::unexpected(r.error());
      }
      len = 0;
      for (std::size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    std::string payload(len, '\0');
    if (auto r = read_exact(payload.data(), payload.size(), deadline); !r) {
      return std::unexpected(r.error());
    }
    if (opcode == 0x8) return std::unexpected("closed by the server");
    if (opcode == 0x1) return payload;
  }
}

std::expected<std::string, std::string> SimpleWsClient::request(std::string_view id,
                                                                std::string_view text,
                                                                std::chrono::milliseconds limit) {
  if (auto sent = send_text(text); !sent) return std::unexpected(sent.error());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto msg = recv_text(left);
    if (!msg) return msg;
    auto j = nlohmann::json::parse(*msg, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"] == id) return msg;
  }
}

}  // namespace hub::testing
