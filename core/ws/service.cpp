// The listener of the local WebSocket service and the probe that tells who holds its port.
#include "core/ws/service.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/rt/task.hpp"
#include "core/ws/actions_hub.hpp"
#include "core/ws/free_memory.hpp"

namespace hub::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr int kBacklog = 128;
constexpr std::string_view kProbeRequest = R"({"action":"hub.info","id":"port-probe"})";
constexpr std::string_view kReasonOwn =
    "另一个 Lumarok 正在运行（可能是开机自启的那个，或旧版本没退干净）";
constexpr std::string_view kReasonOther = "被其他程序占用";

// Reads the probe's reply: our own hub answers ok with our app id, or at least with a version
// and a platform.
bool reply_is_own_hub(std::string_view text) {
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  if (!reply.is_object()) return false;
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  const auto d = reply.find("data");
  if (d == reply.end() || !d->is_object()) return false;
  const auto app = d->find("app");
  if (app != d->end() && app->is_string() && app->get_ref<const std::string&>() == kAppId) {
    return true;
  }
  const auto version = d->find("version");
  const auto platform = d->find("platform");
  return version != d->end() && version->is_string() && platform != d->end() &&
         platform->is_string();
}

// What the listener does after a failed accept.
enum class AcceptFailure {
  Fatal,  // the listener itself is broken: the service ends
  Retry,  // an error of the one pending connection (Linux passes those on): accept the next
  Pause,  // a shortage of descriptors or memory: wait a moment, the backlog keeps the rest
};

AcceptFailure classify_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return AcceptFailure::Fatal;
  }
  switch (ec.value()) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Pause;
    default:
      return AcceptFailure::Fatal;
  }
}

}  // namespace

std::string_view ws_status_text(WsStatus status) {
  static constexpr std::array<std::string_view, 5> kTexts = {
      "starting", "running", "port_in_use_own", "port_in_use_other", "failed"};
  return kTexts[static_cast<std::size_t>(status)];
}

ConnectionLines::ConnectionLines(rt::Clock& clock)
    : bare("WS 裸 TCP 连接", clock),
      refused("WS 握手失败", clock),
      upgraded("WS 握手成功", clock),
      ended("WS 连接处理结束", clock) {}

WsServer::WsServer(Dispatcher dispatcher, base::ConfigStore& config, EventBus& events,
                   base::DiagSink& diag, rt::Clock& clock)
    : dispatcher_(std::move(dispatcher)),
      config_(config),
      events_(events),
      diag_(diag),
      lines_(clock) {}

void WsServer::connection_opened() {
  std::lock_guard lock(live_mu_);
  ++live_;
  peak_ = std::max(peak_, live_);
}

void WsServer::connection_closed() {
  {
    std::lock_guard lock(live_mu_);
    --live_;
    const bool quarter = peak_ >= kTrimPeak && live_ <= peak_ / 4;
    // The last of a storm gives back what the trims on its way down could not reach.
    const bool last = storm_ && live_ == 0;
    if (!quarter && !last) return;
    storm_ = live_ != 0;
    peak_ = live_;
  }
  // Outside the lock: a trim walks the whole heap.
  give_back_freed_memory();
}

std::size_t WsServer::live_connections() const {
  std::lock_guard lock(live_mu_);
  return live_;
}

void WsServer::set_status(WsStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = status;
}

WsStatus WsServer::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

bool WsServer::take_message_memory(std::uint64_t bytes, std::uint64_t limit) {
  std::uint64_t held = message_memory_.load();
  do {
    if (held + bytes > limit) return false;
  } while (!message_memory_.compare_exchange_weak(held, held + bytes));
  return true;
}

void WsServer::give_message_memory(std::uint64_t bytes) { message_memory_.fetch_sub(bytes); }

std::uint64_t raise_open_files_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

namespace {

asio::awaitable<bool> probe_on_strand(std::uint16_t port, WsServiceOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  auto& tcp_layer = beast::get_lowest_layer(ws);

  // The connect and the opening handshake share one limit.
  tcp_layer.expires_after(options.probe_connect_limit);
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  if (auto [ec] = co_await tcp_layer.async_connect(target, asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return false;
  }
  const std::string host = fmt::format("127.0.0.1:{}", port);
  if (auto [ec] = co_await ws.async_handshake(host, "/", asio::as_tuple(asio::use_awaitable)); ec) {
    co_return false;
  }

  tcp_layer.expires_never();
  ws.text(true);
  if (auto [ec, n] =
          co_await ws.async_write(asio::buffer(kProbeRequest), asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return false;
  }

  // Only the first item counts: a ping or pong before any message makes the holder a stranger.
  bool control_first = false;
  ws.control_callback([&](websocket::frame_type, beast::string_view) {
    control_first = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
  tcp_layer.expires_after(options.probe_reply_limit);
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec || control_first || !ws.got_text()) co_return false;
  const std::string text = beast::buffers_to_string(buffer.data());
  // Released without a closing handshake when `ws` goes.
  co_return reply_is_own_hub(text);
}

}  // namespace

asio::awaitable<bool> probe_port_owner(std::uint16_t port, WsServiceOptions options) {
  // The stream's time-out closes the socket from a timer: on a strand of its own, that never
  // runs beside the read it ends.
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  co_return co_await rt::run_on_own_strand(ex, probe_on_strand(port, std::move(options)));
}

asio::awaitable<std::error_code> run_ws_service(std::shared_ptr<WsServer> server, bool lan_mode,
                                                WsServiceOptions options) {
  auto& log = hub::log::get("ws");
  {
    const auto config = co_await server->config().read();
    hub::log::set_debug_logging(config->hub.debug_logging);
  }

  const auto ex = co_await asio::this_coro::executor;
  const auto address = lan_mode ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Lets a restart bind while old connections sit in TIME_WAIT; a socket that still listens on
  // the port keeps the bind failing with "address in use".
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(address, options.port), ec);
  if (!ec) acceptor.listen(kBacklog, ec);

  if (ec == boost::system::errc::address_in_use) {
    const bool own = co_await probe_port_owner(options.port, options);
    server->set_status(own ? WsStatus::PortInUseOwn : WsStatus::PortInUseOther);
    log.error("WebSocket 端口 {} 已被占用（{}），本实例打印服务未启动，ws_status={}", options.port,
              own ? kReasonOwn : kReasonOther, ws_status_text(server->status()));
    co_return std::error_code(ec);
  }
  if (ec) {
    server->set_status(WsStatus::Failed);
    log.error("WebSocket 绑定失败: {}", ec.message());
    co_return std::error_code(ec);
  }

  const tcp::endpoint local = acceptor.local_endpoint(ec);
  server->set_status(WsStatus::Running);
  log.info("WebSocket 服务已监听 {}:{}", address.to_string(), local.port());
  if (options.on_listening) options.on_listening(local);

  // Connections get strands of their own over the whole pool, not the listener's.
  const auto pool = rt::runtime_executor(ex);
  asio::steady_timer pause(ex);
  bool failing = false;
  for (;;) {
    tcp::endpoint peer;
    // Chosen outside the co_await expression: GCC mishandles a conditional inside one.
    asio::any_io_executor serve_on = pool;
    if (options.connection_executor) serve_on = options.connection_executor();
    auto [accept_ec, socket] =
        co_await acceptor.async_accept(serve_on, peer, asio::as_tuple(asio::use_awaitable));
    if (!accept_ec) {
      failing = false;
      start_ws_connection(std::move(socket), peer, server, options);
      continue;
    }
    const AcceptFailure failure = classify_accept_error(accept_ec);
    if (failure == AcceptFailure::Fatal) {
      acceptor.close(ec);
      server->set_status(WsStatus::Failed);
      co_return std::error_code(accept_ec);
    }
    // The peer's own trouble: nothing to wait for, and nothing a stranger could fill the log with.
    if (failure == AcceptFailure::Retry) continue;
    // Once per run of failures: the pending connections wait in the backlog meanwhile.
    if (!failing) log.warn("WebSocket 接受连接暂时失败，稍后重试: {}", accept_ec.message());
    failing = true;
    pause.expires_after(options.accept_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void ws_service_ended(WsServer& server, std::exception_ptr failure, std::error_code ec) {
  const WsStatus status = server.status();
  if (status == WsStatus::Starting || status == WsStatus::Running) {
    server.set_status(WsStatus::Failed);
  }
  auto& log = hub::log::get("ws");
  if (failure) {
    log.error("WebSocket 服务异常退出: {}",
              log::log_excerpt(rt::exception_text(failure, "unknown exception")));
    return;
  }
  log.error("WebSocket 服务退出: {}", ec.message());
}

}  // namespace hub::ws
