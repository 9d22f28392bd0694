/*
 * Speaks the client side of WebSocket over a loopback TCP socket, so tests can drive a server
 * frame by frame. connect does the HTTP upgrade and leaves bytes that follow the response head in
 * pending_. fill tops that buffer up, next cuts frames off its front and joins them into messages,
 * and recv_text, request and close loop over next. Pings and Close frames are answered inside
 * next, so this happens only while a caller is receiving.
 */
#include "testing/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>

#include "testing/socket_util.hpp"

namespace hub::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The answer to this key is fixed: base64(SHA-1(key + the protocol's GUID)).
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Must be recomputed whenever kKey changes, or connect rejects servers that answer correctly.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A normal closure (1000).
constexpr std::string_view kNormalClose{"\x03\xe8", 2};

// Reads errno, so call it straight after the failing call.
std::string errno_text(std::string_view step) {
  return std::string(step) + ": " + std::strerror(errno);
}

bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so an interrupted poll does not extend the wait. With 0 ms left
    // it still polls once, which picks up data that is already there.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Also true on a hangup or socket error, which the following recv then reports.
    return r > 0;
  }
}

// The value of header `name` in a response head, if present.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  // Starts at the end of the status line, which is thereby skipped; from there, at moves from one
  // line end to the next.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    // The colon's position fixes the name's length, so a longer name with the same start does not
    // match and strncasecmp stays inside the line.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

std::string ws_frame(WsOpcode opcode, std::string_view payload, bool fin, bool masked) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string frame;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<int>(opcode)));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  const std::size_t n = payload.size();
  // Picks the shortest length form that fits, big-endian. With masking, 5 gives 0x85; 300 gives
  // 0xFE, 0x01, 0x2C; 70000 gives 0xFF and eight length bytes.
  if (n < 126) {
    frame.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  if (!masked) return frame.append(payload);
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng() & 0xFF);
  frame.append(mask, 4);
  const std::size_t body = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < n; ++i) frame[body + i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// Binds to port 0, so the kernel picks an unused port, reads it back with getsockname and closes
// the socket to let the caller use that port.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::expected<SimpleWsClient, std::string> SimpleWsClient::connect(std::uint16_t port,
                                                                   std::chrono::milliseconds limit,
                                                                   std::string_view origin) {
  const auto deadline = Clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  // Owns fd from here on, so each early return below closes it.
  SimpleWsClient client(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return std::unexpected(errno_text("connect"));
  }
  // Small frames go out at once instead of being held back to be merged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // A peer that stops reading must not hang a send for ever.
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: " +
                     std::string(kKey) + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) head += "Origin: " + std::string(origin) + "\r\n";
  head += "\r\n";
  if (!write_all(fd, head)) return std::unexpected(errno_text("send handshake"));
  // The answer is read straight into the client's buffer, because one recv may return the head
  // together with the first frames.
  std::string& reply = client.pending_;
  std::size_t end = std::string::npos;
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_readable(fd, deadline)) return std::unexpected("handshake: no answer in time");
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::unexpected("handshake: connection closed");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Keeps the CRLF of the last header line but not the blank line's, so header_value finds each
  // line terminated. The erase drops both and leaves pending_ at the first frame byte.
  const std::string answer = reply.substr(0, end + 2);
  reply.erase(0, end + 4);
  if (!answer.starts_with("HTTP/1.1 101")) {
    return std::unexpected("handshake refused: " + answer.substr(0, answer.find("\r\n")));
  }
  // A missing header gives nullopt, which compares unequal and is refused too.
  if (header_value(answer, "Sec-WebSocket-Accept") != kAccept) {
    return std::unexpected("handshake: wrong Sec-WebSocket-Accept");
  }
  return client;
}

// Leaves -1 in the source, so its destructor does not close the socket now owned here.
SimpleWsClient::SimpleWsClient(SimpleWsClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      pending_(std::move(o.pending_)),
      pongs_(o.pongs_),
      close_sent_(o.close_sent_),
      peer_ended_(o.peer_ended_) {}

SimpleWsClient& SimpleWsClient::operator=(SimpleWsClient&& o) noexcept {
  // A self-move would otherwise close the live socket. For a real move, drop comes first, or the
  // descriptor held so far would leak.
  if (this != &o) {
    drop();
    fd_ = std::exchange(o.fd_, -1);
    pending_ = std::move(o.pending_);
    pongs_ = o.pongs_;
    close_sent_ = o.close_sent_;
    peer_ended_ = o.peer_ended_;
  }
  return *this;
}

SimpleWsClient::~SimpleWsClient() { drop(); }

std::expected<void, std::string> SimpleWsClient::send_text(std::string_view text) {
  return send_frame(WsOpcode::Text, text);
}

std::expected<void, std::string> SimpleWsClient::send_frame(WsOpcode opcode,
                                                            std::string_view payload, bool fin) {
  if (fd_ < 0) return std::unexpected("send: the socket is closed");
  if (!write_all(fd_, ws_frame(opcode, payload, fin))) return std::unexpected(errno_text("send"));
  // Set only after a successful send; from then on next and close do not send a second Close.
  if (opcode == WsOpcode::Close) close_sent_ = true;
  return {};
}

// Makes pending_ hold at least n bytes without consuming any. True means they are there, false
// that the peer ended the connection first; timeouts and socket errors come back as the error. If
// enough is buffered already, neither the socket nor the deadline is looked at.
std::expected<bool, std::string> SimpleWsClient::fill(std::size_t n, Clock::time_point deadline) {
  while (pending_.size() < n) {
    if (fd_ < 0) return std::unexpected("receive: the socket is closed");
    if (!wait_readable(fd_, deadline)) return std::unexpected("no message in time");
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno_text("receive"));
    if (r == 0) {
      peer_ended_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

// Returns the next whole message, or Closed for a Close frame or an end of stream between
// messages. A frame leaves pending_ only once it is complete, so running out of time inside it
// loses none of its bytes. Example: Text "Hel" without fin, a Ping, then Continuation "lo" with
// fin yields "Hello", with the Pong sent on the way.
std::expected<WsMessage, std::string> SimpleWsClient::next(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::optional<WsMessage> partial;  // a fragmented message so far
  for (;;) {
    auto got = fill(2, deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      if (!pending_.empty() || partial) return std::unexpected("connection closed mid-message");
      return WsMessage{WsMessage::Kind::Closed, {}};
    }
    const auto b0 = static_cast<unsigned char>(pending_[0]);
    const auto b1 = static_cast<unsigned char>(pending_[1]);
    const bool fin = (b0 & 0x80) != 0;
    const auto opcode = static_cast<WsOpcode>(b0 & 0x0F);
    const bool masked = (b1 & 0x80) != 0;
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7F;
    // 126 and 127 announce a length of 2 or 8 bytes: 126, 0x01, 0x2C makes k = 2 and len = 1 * 256
    // + 44 = 300.
    if (len >= 126) {
      const std::size_t k = len == 126 ? 2 : 8;
      if (got = fill(head + k, deadline); !got || !*got) {
        return std::unexpected(got ? "connection closed mid-frame" : got.error());
      }
      len = 0;
      for (std::size_t i = 0; i < k; ++i)
        len = (len << 8) | static_cast<unsigned char>(pending_[head + i]);
      head += k;
    }
    char mask[4] = {};
    if (masked) {
      if (got = fill(head + 4, deadline); !got || !*got) {
        return std::unexpected(got ? "connection closed mid-frame" : got.error());
      }
      std::memcpy(mask, pending_.data() + head, 4);
      head += 4;
    }
    if (got = fill(head + len, deadline); !got || !*got) {
      return std::unexpected(got ? "connection closed mid-frame" : got.error());
    }
    std::string payload = pending_.substr(head, len);
    pending_.erase(0, head + len);
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    }

    switch (opcode) {
      case WsOpcode::Ping:
        if (fd_ >= 0 && !close_sent_) (void)send_frame(WsOpcode::Pong, payload);
        // Control frames go back to the loop and past the fin test below, since partial may still
        // be empty here.
        continue;
      case WsOpcode::Pong:
        ++pongs_;
        continue;
      case WsOpcode::Close:
        // Answered with the same code, as the closing handshake asks.
        if (!close_sent_) (void)send_frame(WsOpcode::Close, std::string_view(payload).substr(0, 2));
        return WsMessage{WsMessage::Kind::Closed, std::move(payload)};
      case WsOpcode::Text:
      case WsOpcode::Binary:
        if (partial) return std::unexpected("a new message inside a fragmented one");
        partial =
            WsMessage{opcode == WsOpcode::Text ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                      std::move(payload)};
        break;
      case WsOpcode::Continuation:
        if (!partial) return std::unexpected("a continuation without a message");
        partial->payload += payload;
        break;
      default:
        return std::unexpected("unknown opcode " + std::to_string(static_cast<int>(opcode)));
    }
    if (fin) return std::move(*partial);
  }
}

// Skips binary messages without restarting the time limit.
std::expected<std::string, std::string> SimpleWsClient::recv_text(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto m = next(left);
    if (!m) return std::unexpected(m.error());
    if (m->kind == WsMessage::Kind::Text) return std::move(m->payload);
    if (m->kind == WsMessage::Kind::Closed) {
      // peer_ended_ tells an ended TCP connection from a Close frame.
      return std::unexpected(peer_ended_ ? "connection closed" : "closed by the server");
    }
  }
}

// Texts read before the matching reply are discarded, so later calls do not see them. The limit
// starts once the request is sent.
std::expected<std::string, std::string> SimpleWsClient::request(std::string_view id,
                                                                std::string_view text,
                                                                std::chrono::milliseconds limit) {
  if (auto sent = send_text(text); !sent) return std::unexpected(sent.error());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto msg = recv_text(left);
    if (!msg) return msg;
    // With exceptions off, invalid JSON gives a discarded value that is no object, so it is
    // skipped. The id must be a JSON string: the number 7 does not match "7".
    auto j = nlohmann::json::parse(*msg, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"] == id) return msg;
  }
}

// Sends Close unless one has gone out already, then reads and discards messages until the peer
// ends the TCP connection; its Close frame alone does not finish the loop. An error ends the wait
// and is returned, and the socket is closed either way.
std::expected<void, std::string> SimpleWsClient::close(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::expected<void, std::string> out;
  if (!close_sent_) out = send_frame(WsOpcode::Close, kNormalClose);
  while (out && !peer_ended_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (auto m = next(left); !m) out = std::unexpected(m.error());
  }
  drop();
  return out;
}

void SimpleWsClient::drop() {
  // The exchange leaves -1 behind, so dropping again, as the destructor does after close, has no
  // effect.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace hub::testing
