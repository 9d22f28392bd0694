// The Realtime WebSocket over TLS (Beast). Beast and Asio's SSL code stay in this file.
#include "core/cloud/realtime_socket.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/cloud/realtime_protocol.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A few frames may wait while the session works; the reader then stops reading.
constexpr std::size_t kQueuedItems = 8;

using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;
using ItemChannel = asio::experimental::channel<void(error_code, RealtimeItem)>;
using ConnectChannel = asio::experimental::channel<void(error_code, std::string)>;

// The host goes to the resolver, SNI and certificate check, so it has no brackets or port; the
// authority keeps both as written for the WebSocket handshake.
struct Target {
  std::string host;  // without brackets
  std::string port = "443";
  std::string authority;
  std::string path = "/";
};

// Splits the address at the first "/" or "?" after the scheme. Gives nothing for another scheme,
// an unclosed "[" or an empty host; the port stays 443 unless one is given.
std::optional<Target> parse_wss(std::string_view address) {
  constexpr std::string_view kScheme = "wss://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  address.remove_prefix(kScheme.size());
  const std::size_t end = address.find_first_of("/?");
  Target t;
  t.authority = std::string(address.substr(0, end));
  if (end != std::string_view::npos) {
    std::string_view rest = address.substr(end);
    // A request target must begin with "/", so "?a=1" directly after the host becomes "/?a=1".
    t.path = rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest);
  }
  std::string_view auth = t.authority;
  if (auth.starts_with('[')) {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(auth.substr(1, close - 1));
    // For "[::1]:8443" the bracket closes at 4, the colon is at 5 and the port starts at 6.
    // Brackets are handled first because the address itself holds colons.
    if (auth.size() > close + 2 && auth[close + 1] == ':') t.port = auth.substr(close + 2);
  } else if (const std::size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(auth.substr(0, colon));
    t.port = std::string(auth.substr(colon + 1));
  } else {
    t.host = std::string(auth);
  }
  if (t.host.empty()) return std::nullopt;
  return t;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// What libcurl trusts: its built-in bundle and directory, not SSL_CERT_FILE.
void trust_curl_store(ssl::context& tls) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  error_code ec;
  if (info != nullptr && info->cainfo != nullptr) tls.load_verify_file(info->cainfo, ec);
  if (info != nullptr && info->capath != nullptr) tls.add_verify_path(info->capath, ec);
}

}  // namespace

// Shared by the socket handle and the detached reader coroutine, so it outlives whichever ends
// first. It has no lock: the reader and the session must run on the same strand.
struct RealtimeSocket::Impl {
  explicit Impl(const asio::any_io_executor& executor)
      : ex(executor),
        tls(ssl::context::tls_client),
        resolver(ex),
        items(ex, kQueuedItems),
        connected(ex, 1) {}

  asio::any_io_executor ex;
  ssl::context tls;
  tcp::resolver resolver;
  // Empty until the name is resolved; sending and closing both check for that.
  std::optional<Ws> ws;
  ItemChannel items;
  ConnectChannel connected;
  bool closed = false;
  // The final End or Error item once handed out, repeated to later callers.
  std::optional<RealtimeItem> ended;
  // While set, the reader discards the texts it accepts, and every binary frame. It may refer to
  // the caller's state, so close() clears it.
  std::function<bool(std::string_view)> drop;

  // The flag comes first, so that a coroutine woken by the steps below sees it and stops. May run
  // before the stream exists, and more than once.
  void close() {
    closed = true;
    drop = nullptr;
    resolver.cancel();
    if (ws) {
      error_code ec;
      // Closes the TCP socket directly, without a WebSocket closing handshake, which ends pending
      // reads and writes.
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
    // A reader parked on a full channel holds the stream and its frames: wake it (cancel
    // before close, which would leave a waiting sender parked), then refuse further sends.
    items.cancel();
    items.close();
  }
};

namespace {

std::string failure(const error_code& ec) { return scrub_realtime_text(ec.message()); }

// A cancelled wait ends the caller as cancelled: as a failure text the session would carry on
// into polling and outlive the deadline that dropped it.
void rethrow_if_cancelled(const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// The one reader of the stream. It passes on frames in order, finishes with a single End or Error
// item, and keeps the shared state alive through its own pointer.
asio::awaitable<void> read_frames(std::shared_ptr<RealtimeSocket::Impl> self) {
  Ws& ws = *self->ws;
  beast::flat_buffer buffer;
  for (;;) {
    // The read appends to the buffer, so the previous frame has to go first.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // After close() the read fails because of us; that is not reported as an error item.
    if (self->closed) co_return;
    RealtimeItem item;
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      item.kind = RealtimeItem::Kind::End;
    } else if (ec) {
      item.kind = RealtimeItem::Kind::Error;
      item.text = failure(ec);
    } else if (ws.got_text()) {
      const auto data = buffer.data();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      // The filter sees the frame in the read buffer, so a dropped text is never copied.
      if (self->drop && self->drop(text)) continue;
      item.kind = RealtimeItem::Kind::Text;
      item.text = std::string(text);
    } else {
      if (self->drop) continue;
      item.kind = RealtimeItem::Kind::Other;
    }
    const bool last =
        item.kind == RealtimeItem::Kind::End || item.kind == RealtimeItem::Kind::Error;
    // Handed over at once while there is room, without a round through the executor; the
    // reader waits only when the session is behind.
    if (self->items.try_send(error_code{}, std::move(item))) {
      if (last) co_return;
      continue;
    }
    auto [send_ec] = co_await self->items.async_send(error_code{}, std::move(item),
                                                     asio::as_tuple(asio::use_awaitable));
    // A failed send means the channel was cancelled or closed, so nobody is left to read for.
    if (send_ec || last) co_return;
  }
}

// Resolves, connects, then does the TLS and WebSocket handshakes, in that order. An empty result
// is success, anything else the failure text.
asio::awaitable<std::string> open_steps(std::shared_ptr<RealtimeSocket::Impl> self, Target t) {
  auto [rec, endpoints] =
      co_await self->resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return failure(rec);
  // Cancelling the resolver does nothing once its result is in, so a close in that gap is caught
  // here before a stream is created.
  if (self->closed) co_return "closed";
  Ws& ws = self->ws.emplace(self->ex, self->tls);
  ws.read_message_max(kRealtimeMessageLimit);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(
      endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failure(cec);
  // SNI carries host names only, so it is left out for an address literal.
  if (!is_ip_literal(t.host)) {
    if (SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()) != 1) {
      co_return "TLS SNI 设置失败";
    }
  }
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  // The certificate must match the host dialled, besides having a trusted chain.
  ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
  auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (tec) co_return failure(tec);
  auto [hec] =
      co_await ws.async_handshake(t.authority, t.path, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failure(hec);
  co_return std::string();
}

// Reports the outcome once, then becomes the reader only if the connection opened.
asio::awaitable<void> open_and_read(std::shared_ptr<RealtimeSocket::Impl> self, Target t) {
  std::string error = co_await open_steps(self, std::move(t));
  const bool ok = error.empty();
  // The channel has room for one text, so this succeeds without a receiver waiting.
  self->connected.try_send(error_code{}, std::move(error));
  if (ok) co_await read_frames(self);
}

}  // namespace

// Runs the opening in a separate coroutine and waits for its one report. Given PEM certificates
// replace curl's default store here rather than adding to it.
asio::awaitable<std::expected<RealtimeSocket, std::string>> RealtimeSocket::connect(
    std::string address, std::optional<std::string> ca_pem) {
  std::optional<Target> target = parse_wss(address);
  if (!target) co_return std::unexpected(std::string("invalid address"));
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  impl->tls.set_verify_mode(ssl::verify_peer);
  if (ca_pem) {
    error_code ec;
    impl->tls.add_certificate_authority(asio::buffer(*ca_pem), ec);
  } else {
    trust_curl_store(impl->tls);
  }
  // The handle exists before the wait, so every way out, including a thrown cancellation, runs its
  // destructor and closes the connection.
  RealtimeSocket socket(impl);
  asio::co_spawn(ex, open_and_read(impl, std::move(*target)), asio::detached);
  // A cancelled wait leaves here; the socket's destructor then closes what was opened.
  auto [ec, error] = co_await impl->connected.async_receive(asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(failure(ec));
  if (!error.empty()) co_return std::unexpected(std::move(error));
  co_return std::move(socket);
}

RealtimeSocket::RealtimeSocket(RealtimeSocket&&) noexcept = default;
// The connection held so far is closed before the other is taken over; its reader would otherwise
// keep it open.
RealtimeSocket& RealtimeSocket::operator=(RealtimeSocket&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

RealtimeSocket::~RealtimeSocket() {
  if (impl_) impl_->close();
}

// The text is a parameter held in the coroutine frame, so the buffer stays valid until the write
// completes. Only one send may be in progress at a time.
asio::awaitable<std::expected<void, std::string>> RealtimeSocket::send_text(std::string text) {
  if (impl_->closed || !impl_->ws) co_return std::unexpected(std::string("closed"));
  impl_->ws->text(true);
  auto [ec, n] =
      co_await impl_->ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  // Beast refuses a write with operation_aborted once the reader has seen the stream fail:
  // that is a failed send, not a cancellation of ours.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) rethrow_if_cancelled(ec);
  if (ec == asio::error::operation_aborted) co_return std::unexpected(std::string("closed"));
  if (ec) co_return std::unexpected(failure(ec));
  co_return std::expected<void, std::string>{};
}

// Waits for the next item. After End or Error the reader is gone and a further receive would wait
// forever, so that last item is returned again.
asio::awaitable<RealtimeItem> RealtimeSocket::next() {
  if (impl_->ended) co_return *impl_->ended;
  auto [ec, item] = co_await impl_->items.async_receive(asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(ec);
  if (ec) item = RealtimeItem{RealtimeItem::Kind::Error, failure(ec)};
  if (item.kind == RealtimeItem::Kind::End || item.kind == RealtimeItem::Kind::Error) {
    impl_->ended = item;
  }
  co_return item;
}

// Like next() without the wait: the callback runs before try_receive returns, and only if an item
// is there; otherwise the result stays empty.
std::optional<RealtimeItem> RealtimeSocket::try_next() {
  if (impl_->ended) return impl_->ended;
  std::optional<RealtimeItem> out;
  impl_->items.try_receive([&](error_code ec, RealtimeItem item) {
    if (ec) item = RealtimeItem{RealtimeItem::Kind::Error, failure(ec)};
    out = std::move(item);
  });
  if (out && (out->kind == RealtimeItem::Kind::End || out->kind == RealtimeItem::Kind::Error)) {
    impl_->ended = out;
  }
  return out;
}

// An empty function switches dropping off. After close() the call is ignored, so no callback is
// stored again.
void RealtimeSocket::drop_while_waiting(std::function<bool(std::string_view text)> drop) {
  if (!impl_->closed) impl_->drop = std::move(drop);
}

}  // namespace hub::cloud
