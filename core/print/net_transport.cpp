#include "core/print/net_transport.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/print/print_texts.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Duration = rt::Clock::duration;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The caller gave up (its stop token, or a cancellation of the awaiting coroutine).
struct Stopped {};

struct LinkError {
  bool timed_out = false;
  std::string text;  // the transport's error text, when not timed out
};

// One TCP connection, confined to the strand it was made on (every member runs there, apart
// from request_stop). Unsent data of a reset connection is dropped by the kernel, not
// delivered later.
class TcpLink : public std::enable_shared_from_this<TcpLink> {
 public:
  TcpLink(const asio::any_io_executor& strand, rt::Clock& clock)
      : strand_(strand), socket_(strand), clock_(clock) {}

  // Any thread: resets the connection on its strand; pending waits end as stopped.
  void request_stop() {
    stop_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->reset(); });
  }

  // Resolves the host and connects, all within `limit`.
  asio::awaitable<std::expected<void, LinkError>> connect(const HostPort& target, Duration limit);

  // Writes all of `data`; no limit when `limit` is none.
  asio::awaitable<std::expected<void, LinkError>> write_all(std::string_view data,
                                                            std::optional<Duration> limit);

  // One read of up to `max` bytes; end of stream reads as no bytes.
  asio::awaitable<std::expected<std::string, LinkError>> read_once(std::size_t max, Duration limit);

  // Closes after a complete exchange: what was written is still delivered.
  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  // Closes with a reset: nothing still buffered reaches the peer.
  void reset() {
    if (!socket_.is_open()) return;
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  // Throws Stopped once the caller gave up.
  asio::awaitable<void> throw_if_stopped() {
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (stop_.load() || cs.cancelled() != asio::cancellation_type::none) throw Stopped{};
  }

 private:
  // The result of op, or none when `limit` passed first.
  template <typename T>
  asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::optional<Duration> limit) {
    if (!limit) co_return co_await guarded(std::move(op));
    auto r = co_await guarded(std::move(op) || clock_.sleep(*limit));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  // op's result; throws Stopped instead when the caller gave up meanwhile (op has then been
  // cancelled, and may have failed for that reason).
  template <typename T>
  asio::awaitable<T> guarded(asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    try {
      out.emplace(co_await std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await throw_if_stopped();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }

  asio::any_io_executor strand_;
  tcp::socket socket_;
  rt::Clock& clock_;
  std::atomic<bool> stop_{false};
};

struct Resolved {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// Owns its resolver: a resolution that passed its limit finishes on its own and is dropped.
asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  Resolved out{ec, {}};
  for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
  co_return out;
}

asio::awaitable<std::expected<void, LinkError>> TcpLink::connect(const HostPort& target,
                                                                 Duration limit) {
  const auto deadline = clock_.now() + limit;
  const std::string& host = target.host;
  // An empty host would resolve to this machine; it names no printer.
  if (host.empty()) {
    co_return std::unexpected(LinkError{false, error_code(asio::error::host_not_found).message()});
  }
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target.port);
  } else {
    auto r = co_await guarded(rt::with_timeout(resolve(host, target.port), limit, clock_));
    if (!r) co_return std::unexpected(LinkError{true, {}});
    if (r->ec) co_return std::unexpected(LinkError{false, r->ec.message()});
    endpoints = std::move(r->endpoints);
  }
  auto r =
      co_await within(asio::async_connect(socket_, endpoints, kTuple), deadline - clock_.now());
  if (!r) {
    reset();
    co_return std::unexpected(LinkError{true, {}});
  }
  if (const auto& [cec, endpoint] = *r; cec) {
    reset();
    co_return std::unexpected(LinkError{false, cec.message()});
  }
  co_return std::expected<void, LinkError>{};
}

asio::awaitable<std::expected<void, LinkError>> TcpLink::write_all(std::string_view data,
                                                                   std::optional<Duration> limit) {
  auto r = co_await within(asio::async_write(socket_, asio::buffer(data), kTuple), limit);
  if (!r) {
    reset();
    co_return std::unexpected(LinkError{true, {}});
  }
  const auto& [ec, written] = *r;
  if (ec) {
    reset();
    co_return std::unexpected(LinkError{false, ec.message()});
  }
  if (written < data.size()) {
    reset();
    co_return std::unexpected(LinkError{false, "the connection accepted zero bytes"});
  }
  co_return std::expected<void, LinkError>{};
}

asio::awaitable<std::expected<std::string, LinkError>> TcpLink::read_once(std::size_t max,
                                                                          Duration limit) {
  auto buffer = std::make_shared<std::string>(max, '\0');
  auto r = co_await within(socket_.async_read_some(asio::buffer(*buffer), kTuple), limit);
  if (!r) {
    reset();
    co_return std::unexpected(LinkError{true, {}});
  }
  const auto& [ec, n] = *r;
  if (ec == asio::error::eof) co_return std::string();
  if (ec) {
    reset();
    co_return std::unexpected(LinkError{false, ec.message()});
  }
  buffer->resize(n);
  co_return std::move(*buffer);
}

// Resets the link when the caller's token asks for a stop, while it lives.
class StopLink {
 public:
  StopLink(const std::shared_ptr<TcpLink>& link, std::stop_token stop)
      : callback_(std::move(stop), Forward{link}) {}

 private:
  struct Forward {
    std::shared_ptr<TcpLink> link;
    void operator()() const { link->request_stop(); }
  };
  std::stop_callback<Forward> callback_;
};

// Runs body on a strand of its own, so the stop callback and the I/O never run in parallel.
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> body) {
  co_return co_await rt::run_on_own_strand(co_await asio::this_coro::executor, std::move(body));
}

asio::awaitable<std::expected<PrintOutcome, PrintError>> send_on_strand(base::PrinterEntry printer,
                                                                        std::string data,
                                                                        std::uint32_t copies,
                                                                        PrintEnv env,
                                                                        std::stop_token stop) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto target = parse_host_port(printer.address);
  if (!target) co_return std::unexpected(target.error());
  const std::string tag = printer_log_tag(printer);
  log::diag_log(fmt::format("{} network 连接目标: {}:{}（address={}），开始 connect", tag,
                            target->host, target->port, printer.address));
  auto link = std::make_shared<TcpLink>(co_await asio::this_coro::executor, *env.clock);
  const StopLink stop_link(link, stop);
  try {
    co_await link->throw_if_stopped();
    if (auto c = co_await link->connect(*target, env.limits.tcp_connect); !c) {
      if (c.error().timed_out) {
        log::diag_log(fmt::format("{} network connect 超时（{}s）: {}:{}", tag,
                                  limit_seconds(env.limits.tcp_connect), target->host,
                                  target->port));
        co_return std::unexpected(PrintError::timeout());
      }
      log::diag_log(fmt::format("{} network connect 失败: {}:{}: {}", tag, target->host,
                                target->port, c.error().text));
      co_return std::unexpected(PrintError::offline(
          fmt::format(fmt::runtime(kConnectFailed), printer.address, c.error().text)));
    }
    log::diag_log(fmt::format("{} network connect 成功: {}:{}", tag, target->host, target->port));
    for (std::uint32_t i = 1; i <= copies; ++i) {
      co_await link->throw_if_stopped();
      auto w = co_await link->write_all(data, env.limits.tcp_copy_write);
      if (!w) {
        if (w.error().timed_out) co_return std::unexpected(PrintError::timeout());
        co_return std::unexpected(
            PrintError::io(fmt::format(fmt::runtime(kSendFailed), w.error().text)));
      }
      log::diag_log(
          fmt::format("{} network 写完成: 第 {}/{} 份，{} 字节", tag, i, copies, data.size()));
    }
    // Nothing is buffered in user space: the kernel delivers the rest after the close.
    log::diag_log(fmt::format("{} network flush 完成，打印发送结束", tag));
    link->close();
    co_return PrintOutcome::Printed;
  } catch (const Stopped&) {
    link->reset();
    co_return std::unexpected(PrintError::timeout());
  }
}

asio::awaitable<PrinterState> status_on_strand(base::PrinterEntry printer, PrintEnv env,
                                               std::stop_token stop) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto target = parse_host_port(printer.address);
  if (!target) co_return PrinterState::Unknown;
  auto link = std::make_shared<TcpLink>(co_await asio::this_coro::executor, *env.clock);
  const StopLink stop_link(link, stop);
  try {
    co_await link->throw_if_stopped();
    if (!co_await link->connect(*target, env.limits.status_tcp_connect)) {
      co_return PrinterState::Offline;
    }
    if (!co_await link->write_all(kHostStatusQuery, std::nullopt)) co_return PrinterState::Offline;
    const auto reply = co_await link->read_once(kHostStatusReplyMax, env.limits.status_tcp_read);
    link->close();
    co_return reply ? parse_host_status(*reply) : PrinterState::Unknown;
  } catch (const Stopped&) {
    link->reset();
    co_return PrinterState::Unknown;
  }
}

}  // namespace

std::string printer_log_tag(const base::PrinterEntry& printer) {
  return fmt::format("[{}|{}]", log::log_excerpt(printer.name),
                     log::log_excerpt(printer.device_id));
}

std::expected<HostPort, PrintError> parse_host_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(address), kDefaultRawPort};
  std::string_view port = address.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars also refuses an empty text, a second sign and values above 65535.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(
        PrintError::bad_address(fmt::format(fmt::runtime(kBadAddressPort), address)));
  }
  return HostPort{std::string(address.substr(0, colon)), value};
}

asio::awaitable<std::expected<PrintOutcome, PrintError>> send_raw_tcp(base::PrinterEntry printer,
                                                                      std::string data,
                                                                      std::uint32_t copies,
                                                                      PrintEnv env,
                                                                      std::stop_token stop) {
  co_return co_await on_own_strand(
      send_on_strand(std::move(printer), std::move(data), copies, env, std::move(stop)));
}

asio::awaitable<PrinterState> query_tcp_status(base::PrinterEntry printer, PrintEnv env,
                                               std::stop_token stop) {
  co_return co_await on_own_strand(status_on_strand(std::move(printer), env, std::move(stop)));
}

}  // namespace hub::print
