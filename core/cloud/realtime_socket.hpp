#pragma once
// The WebSocket client of the Realtime session: TLS checked against what the REST client
// trusts, one reader coroutine that owns the only pending read (pings are answered there) and
// hands items over a channel, sends from the session. Must be used from one strand.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub::cloud {

struct RealtimeItem {
  enum class Kind { Text, Other, End, Error } kind = Kind::End;
  std::string text;  // Text: the message; Error: the cause (never an address)
};

inline constexpr std::size_t kRealtimeMessageLimit = std::size_t{128} << 20;

class RealtimeSocket {
 public:
  // Resolve, TCP, TLS (chain and host name; SNI unless the host is an IP literal) and the
  // opening handshake of `address` ("wss://host[:port]/path?query"). Trusts `ca_pem` alone when
  // given (tests), else libcurl's built-in bundle and directory. No limit of its own: a
  // cancelled wait closes the socket.
  static boost::asio::awaitable<std::expected<RealtimeSocket, std::string>> connect(
      std::string address, std::optional<std::string> ca_pem);

  RealtimeSocket(RealtimeSocket&&) noexcept;
  RealtimeSocket& operator=(RealtimeSocket&&) noexcept;
  // Closes the TCP socket; the reader ends on that.
  ~RealtimeSocket();

  // One text frame.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
  // The next item the reader took; End and Error come once and then again forever.
  boost::asio::awaitable<RealtimeItem> next();
  // An item already waiting, without suspending.
  std::optional<RealtimeItem> try_next();
  // While set, the reader drops frames other than text, and the texts `drop` accepts, instead
  // of handing them over. Set it only while waiting in next(): what is dropped is then judged
  // as the waiting side would judge it, in turn.
  void drop_while_waiting(std::function<bool(std::string_view text)> drop);

  struct Impl;

 private:
  explicit RealtimeSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace hub::cloud
