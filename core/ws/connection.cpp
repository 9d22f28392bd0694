// One WebSocket connection: the opening handshake read and checked here, then requests answered
// in order and hub events pushed, until the connection ends.
#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/diag_event.hpp"
#include "core/base/log.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/free_memory.hpp"
#include "core/ws/guarded_socket.hpp"
#include "core/ws/service.hpp"
#include "core/ws/upgrade.hpp"

namespace hub::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kMessageLimit = 64ull << 20;
constexpr std::uint64_t kFrameLimit = 32ull << 20;
constexpr std::size_t kWriteBuffer = 128 << 10;
// An upgrade request is a head without a body; these only bound what a stranger can make us hold.
constexpr std::uint32_t kHeadLimit = 64 << 10;
constexpr std::uint64_t kBodyLimit = 4 << 10;

// clang-format off
constexpr std::string_view kBareConnectionLine = "WS 连接未发任何请求即断开（{}）: {}——裸 TCP 连接，非 WebSocket 客户端（多为端口探测/连通性检查）";
// clang-format on

using WsStream = websocket::stream<detail::GuardedSocket>;

// Read in chunks, so that the memory a message holds is counted as it grows.
constexpr std::size_t kReadChunk = 64 << 10;
// A message's first read is small: most requests fit, and a buffer of a kilobyte or more,
// allocated and freed for every small request, makes the allocator consolidate its free lists
// each time.
constexpr std::size_t kFirstReadChunk = 512;
// After a message this large the freed memory is handed back to the system.
constexpr std::uint64_t kTrimAfter = 1 << 20;

// The memory one message holds (its text, then what its request builds from it), counted
// against the server's limit until the message goes.
class HeldMemory final : public MessageMemory {
 public:
  HeldMemory(WsServer& server, std::uint64_t limit) : server_(&server), limit_(limit) {}
  HeldMemory(HeldMemory&& o) noexcept
      : server_(o.server_), limit_(o.limit_), bytes_(std::exchange(o.bytes_, 0)) {}
  HeldMemory& operator=(HeldMemory&& o) noexcept {
    if (this != &o) {
      release();
      server_ = o.server_;
      limit_ = o.limit_;
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~HeldMemory() { release(); }
  // Counts the message at `bytes`; false when that would pass the limit over all connections.
  bool grow_to(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    if (!server_->take_message_memory(bytes - bytes_, limit_)) return false;
    bytes_ = bytes;
    return true;
  }
  bool grow_by(std::uint64_t bytes) override { return grow_to(bytes_ + bytes); }

 private:
  void release() {
    if (bytes_ == 0) return;
    server_->give_message_memory(bytes_);
    // The buffer is gone by now (declared after this): without the trim a burst of big
    // messages would keep the process's resident memory high for good.
    if (bytes_ >= kTrimAfter) give_back_freed_memory();
    bytes_ = 0;
  }

  WsServer* server_;
  std::uint64_t limit_;
  std::uint64_t bytes_ = 0;
};

// What the reader hands to the connection's loop: a message, or how reading ended.
struct Incoming {
  beast::error_code ec;
  bool text = false;
  std::optional<std::string> refused;  // why reading stopped short of the whole message
  HeldMemory held;
  beast::flat_buffer payload;  // its own for each message, so none keeps a big one's memory

  std::string_view text_view() const {
    return {static_cast<const char*>(payload.data().data()), payload.size()};
  }
};

using Waiter = asio::any_completion_handler<void()>;

// Where a coroutine of the connection waits to be woken. A ring with nobody waiting is kept
// (one is enough) and the next wait returns at once; the waiters check their conditions again.
// All of the connection's coroutines run on its strand, so a ring resumes the waiter right away
// on the ringing thread: a post would hand the connection to another io thread twice a request.
class Bell;

// The bells of one io context. A parked coroutine owns its connection, which owns the bell it
// waits on; shutting the context down destroys the parked waiters here, as it destroys pending
// socket operations, so nothing is left holding itself.
class BellService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BellService(asio::execution_context& context) : service(context) {}

  void add(Bell* bell) {
    std::lock_guard lock(mu_);
    bells_.insert(bell);
  }
  void remove(Bell* bell) {
    std::lock_guard lock(mu_);
    bells_.erase(bell);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::set<Bell*> bells_;
};

class Bell {
 public:
  explicit Bell(const WsStream::executor_type& ex)
      : service_(asio::use_service<BellService>(asio::query(ex, asio::execution::context))) {
    service_.add(this);
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  ~Bell() { service_.remove(this); }

  void ring() {
    if (!waiter_) {
      rung_ = true;
      return;
    }
    // Called, not dispatched: the caller is on the strand already.
    std::move(take_waiter())();
  }
  // Suspends until the bell rings (or has rung since the last wait).
  asio::awaitable<void> wait() {
    if (std::exchange(rung_, false)) co_return;
    // The parked handler's memory comes from the thread's recycled blocks: a malloc and a free
    // twice a request otherwise.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          Waiter(asio::bind_allocator(asio::recycling_allocator<void>(), std::move(handler)))
              .swap(waiter_);
        },
        asio::use_awaitable);
  }
  // Swapped out, not moved: this Boost's move assignment wraps the handler in itself.
  Waiter take_waiter() {
    Waiter waiter;
    waiter.swap(waiter_);
    return waiter;
  }

 private:
  BellService& service_;
  Waiter waiter_;
  bool rung_ = false;
};

void BellService::shutdown() {
  std::vector<Waiter> parked;
  {
    std::lock_guard lock(mu_);
    for (Bell* bell : bells_) parked.push_back(bell->take_waiter());
  }
  // Outside the lock: destroying a waiter can destroy its connection and so its bells.
  parked.clear();
}

// State shared by the connection's coroutines, which all run on one strand.
struct Connection {
  explicit Connection(tcp::socket socket)
      : ws(std::move(socket), kFrameLimit),
        loop_wake(ws.get_executor()),
        reader_wake(ws.get_executor()) {}

  tcp::socket& socket() { return ws.next_layer().next_layer(); }
  void wake_loop() { loop_wake.ring(); }
  // The loop is done with the message read last.
  void read_next() {
    read_on = true;
    reader_wake.ring();
  }

  WsStream ws;
  // The message read last. The reader reads the next one only once the loop is done with it
  // (a request answered), so frames behind a request wait in the connection, as its Close does.
  std::optional<Incoming> inbox;
  bool read_on = true;
  Bell loop_wake;
  Bell reader_wake;
  asio::cancellation_signal stop_bell;
  bool closing = false;
  bool peer_sent_close = false;
};

struct Handshake {
  bool ok = false;
  std::string summary;  // set once the request head was read
  std::string error;
  std::optional<std::string> origin;
};

asio::awaitable<void> read_and_accept_steps(Connection& c, Handshake& hs) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(kBodyLimit);
  auto [ec, n] =
      co_await http::async_read(c.socket(), buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (parser.is_header_done()) hs.summary = upgrade_request_summary(parser.get());
  if (ec) {
    hs.error = ec.message();
    co_return;
  }
  http::request<http::string_body> req = parser.release();
  if (const auto origin = req.find(http::field::origin); origin != req.end()) {
    hs.origin = std::string(origin->value());
  }
  if (auto checked = check_upgrade_request(req); !checked) {
    hs.error = std::move(checked.error());
    co_return;
  }
  // The protocol layer insists on exactly HTTP/1.1 and a Host header; we do not.
  req.version(11);
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, "");
  c.ws.next_layer().start_frames(beast::buffers_to_string(buffer.data()));
  c.ws.read_message_max(kMessageLimit);
  c.ws.write_buffer_bytes(kWriteBuffer);
  c.ws.auto_fragment(false);
  c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) c.peer_sent_close = true;
  });
  auto [accept_ec] = co_await c.ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) {
    hs.error = accept_ec.message();
    co_return;
  }
  hs.ok = true;
}

asio::awaitable<void> read_and_accept(Connection& c, Handshake& hs, bool& finished) {
  co_await read_and_accept_steps(c, hs);
  finished = true;
}

asio::awaitable<void> expire(Connection& c, std::chrono::milliseconds limit, const bool& finished,
                             bool& expired) {
  asio::steady_timer timer(c.ws.get_executor(), limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A limit that fired as the handshake finished changes nothing.
  if (ec || finished) co_return;
  expired = true;
  // Whatever the handshake awaits now fails at once.
  beast::error_code ignored;
  c.socket().cancel(ignored);
  c.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<Handshake> upgrade(Connection& c, std::chrono::milliseconds limit) {
  Handshake hs;
  bool finished = false;
  bool expired = false;
  co_await (read_and_accept(c, hs, finished) || expire(c, limit, finished, expired));
  if (expired) {
    hs.ok = false;
    hs.error = fmt::format("the opening handshake did not complete within {} ms", limit.count());
  }
  co_return hs;
}

// The one coroutine that reads: one message at a time, handed over through the inbox. A read,
// once begun, is never cancelled while the connection lives.
asio::awaitable<void> read_messages(std::shared_ptr<Connection> c, std::shared_ptr<WsServer> server,
                                    std::uint64_t memory_limit) {
  for (;;) {
    while (!c->read_on && !c->closing) co_await c->reader_wake.wait();
    if (c->closing) co_return;
    Incoming in{{}, false, std::nullopt, HeldMemory(*server, memory_limit), {}};
    do {
      const std::size_t chunk = in.payload.size() == 0 ? kFirstReadChunk : kReadChunk;
      auto [ec, n] =
          co_await c->ws.async_read_some(in.payload, chunk, asio::as_tuple(asio::use_awaitable));
      if (c->closing) co_return;
      in.ec = ec;
      if (!ec && !in.held.grow_to(in.payload.capacity())) {
        in.refused =
            fmt::format("消息占用内存超过上限（所有连接合计 {} 字节），关闭连接", memory_limit);
      }
    } while (!in.ec && !in.refused && !c->ws.is_message_done());
    in.text = c->ws.got_text();
    const bool last = in.ec || in.refused;
    c->read_on = false;
    c->inbox = std::move(in);
    c->wake_loop();
    if (last) co_return;
  }
}

// Rings the loop whenever the event channel has something new. It has a receiver of its own, so
// the loop's receiver is only read when the loop chooses to, and lags as the loop falls behind.
asio::awaitable<void> ring_on_events(rt::Receiver<HubEvent> bell, std::shared_ptr<Connection> c) {
  for (;;) {
    auto r = co_await bell.recv();
    if (c->closing) co_return;
    c->wake_loop();
    if (!r && std::holds_alternative<rt::Closed>(r.error())) co_return;
  }
}

// How the loop ended: nullopt for a close, the end of the stream or a failed event send.
using LoopEnd = std::optional<std::string>;

// A read that ended without fault: the peer's Close, or the stream's end. A peer that sent its
// Close and then dropped the connection before our answer went out ended normally too.
bool quiet_end(const beast::error_code& ec, bool peer_sent_close) {
  if (ec == websocket::error::closed || ec == asio::error::eof) return true;
  return peer_sent_close && (ec == asio::error::not_connected || ec == asio::error::broken_pipe ||
                             ec == asio::error::connection_reset);
}

asio::awaitable<LoopEnd> serve_messages(std::shared_ptr<Connection> c, const WsServer& server,
                                        ConnectionScope& scope, rt::Receiver<HubEvent>& events) {
  std::minstd_rand coin(std::random_device{}());
  bool events_open = true;
  for (;;) {
    std::optional<Incoming> frame;
    std::optional<HubEvent> event;
    // With both ready the first pick is random, so neither side can starve the other.
    if (c->inbox && (!events_open || (coin() & 1) != 0)) {
      frame = std::move(c->inbox);
    } else if (events_open) {
      auto r = events.try_recv();
      if (r) {
        event = std::move(*r);
      } else if (std::holds_alternative<rt::Lagged>(r.error())) {
        continue;  // the missed events are skipped for this connection
      } else if (std::holds_alternative<rt::Closed>(r.error())) {
        events_open = false;
        continue;
      } else if (c->inbox) {
        frame = std::move(c->inbox);
      }
    }
    if (!frame && !event) {
      co_await c->loop_wake.wait();
      continue;
    }

    if (event) {
      const std::string& text = event->text();
      c->ws.text(true);
      auto [ec, n] =
          co_await c->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      continue;
    }

    c->inbox.reset();
    if (frame->refused) co_return frame->refused;
    if (frame->ec) {
      if (quiet_end(frame->ec, c->peer_sent_close)) co_return std::nullopt;
      co_return frame->ec.message();
    }
    if (!frame->text) {  // binary messages are not requests
      c->read_next();
      continue;
    }
    const Response response =
        co_await server.dispatcher().handle_view(frame->text_view(), scope, &frame->held);
    const std::string text = serialize_response(response);
    c->ws.text(true);
    auto [ec, n] =
        co_await c->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    c->read_next();
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<WsServer> server, WsServiceOptions options) {
  auto& log = hub::log::get("ws");
  const std::string who = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  auto c = std::make_shared<Connection>(std::move(socket));

  ConnectionLines& lines = server->lines();

  const Handshake hs = co_await upgrade(*c, options.handshake_limit);
  if (!hs.ok) {
    beast::error_code ignored;
    c->socket().close(ignored);
    if (hs.summary.empty()) {
      lines.bare.log(log, spdlog::level::info, kBareConnectionLine, who, hs.error);
      co_return;
    }
    // The event goes with its line: a burst of them is one line and one event a minute.
    if (lines.refused.log(log, spdlog::level::warn, "WS 握手失败（{}，收到请求：{}）: {}", who,
                          hs.summary, hs.error)) {
      co_await server->diag().enqueue(base::diag_event_warning(
          "ws", "WS_HANDSHAKE_FAILED", "WS 握手失败（请求不符合 WebSocket 升级要求）"));
    }
    co_return;
  }
  lines.upgraded.log(log, spdlog::level::info, "WS 握手成功（{}）", who);

  const auto ex = c->ws.get_executor();
  auto events = server->events().subscribe();
  ConnectionScope scope(ConnectionPeer{hs.origin, peer.address().to_string()});
  if (options.on_upgrade) options.on_upgrade(scope);
  asio::co_spawn(ex, read_messages(c, server, options.message_memory_limit), asio::detached);
  asio::co_spawn(ex, ring_on_events(server->events().subscribe(), c),
                 asio::bind_cancellation_slot(c->stop_bell.slot(), asio::detached));

  LoopEnd end;
  try {
    end = co_await serve_messages(c, *server, scope, events);
  } catch (const std::exception& e) {
    end = e.what();
  }

  // Releases what requests on this connection started.
  scope.close();
  c->closing = true;
  c->stop_bell.emit(asio::cancellation_type::terminal);
  c->reader_wake.ring();
  { [[maybe_unused]] auto dropped = std::move(events); }
  beast::error_code ignored;
  c->socket().close(ignored);
  if (end) lines.ended.log(log, spdlog::level::warn, "WS 连接处理结束（{}）: {}", who, *end);
}

// Counted while it is served, so that a storm of connections gives its memory back once over.
asio::awaitable<void> serve_on_strand(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<WsServer> server, WsServiceOptions options) {
  server->connection_opened();
  std::exception_ptr failure;
  try {
    co_await serve_connection(std::move(socket), std::move(peer), server, std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  server->connection_closed();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void start_ws_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<WsServer> server,
                         WsServiceOptions options) {
  // Beast wants every operation of a stream on one strand; this one is the connection's own.
  // A strand over the io context itself fits inside an any_io_executor: each of the many
  // executor copies and work guards of a request is then a copy, not a heap allocation.
  asio::any_io_executor strand;
  if (const auto* io = socket.get_executor().target<asio::io_context::executor_type>()) {
    strand = asio::make_strand(*io);
  } else {
    strand = asio::make_strand(socket.get_executor());
  }
  tcp::socket own(strand);
  beast::error_code ec;
  const auto protocol = peer.protocol();
  const auto fd = socket.release(ec);
  if (!ec) own.assign(protocol, fd, ec);
  if (ec) return;
  // Replies and events are small messages written one after the other: without this, Nagle's
  // algorithm holds the second until the client's delayed ACK (~40 ms per event).
  own.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(
      strand,
      serve_on_strand(std::move(own), std::move(peer), std::move(server), std::move(options)),
      asio::detached);
}

}  // namespace hub::ws
