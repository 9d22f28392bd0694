#include "core/print/net_transport.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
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

// How often the send queue is looked at while the printer has not acknowledged everything:
// often at first (a loopback or LAN printer answers within a millisecond), then less.
constexpr auto kFirstAckPoll = std::chrono::milliseconds(1);
constexpr auto kMaxAckPoll = std::chrono::milliseconds(20);

// A failed system call's error.
error_code errno_code(int err = errno) {
  return error_code(err, asio::error::get_system_category());
}

// The caller gave up (its stop token, or a cancellation of the awaiting coroutine).
struct Stopped {};

struct LinkError {
  bool timed_out = false;
  std::string text;  // the transport's error text, when not timed out
};

// One TCP connection, confined to the strand it was made on (every member runs there, apart
// from request_stop). Unsent data of a reset connection is dropped by the kernel, not
// delivered later. The socket is handed to the reactor only when something has to wait on it:
// a label whose connect and write the kernel completes at once never pays for the
// registration.
class TcpLink : public std::enable_shared_from_this<TcpLink> {
 public:
  TcpLink(const asio::any_io_executor& strand, rt::Clock& clock)
      : strand_(strand), socket_(strand), ack_poll_(strand), clock_(clock) {}
  ~TcpLink() { close_unregistered(); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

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

  // After the last write: ends the sending side and waits, within `limit`, until the peer
  // has acknowledged every byte. A reset meanwhile is an error.
  asio::awaitable<std::expected<void, LinkError>> finish_sending(Duration limit);

  // One read of up to `max` bytes; end of stream reads as no bytes.
  asio::awaitable<std::expected<std::string, LinkError>> read_once(std::size_t max, Duration limit);

  // Closes after a complete exchange: what was written is still delivered.
  void close() {
    close_unregistered();
    error_code ignored;
    socket_.close(ignored);
  }

  // Closes with a reset: nothing still buffered reaches the peer.
  void reset() {
    ack_poll_.cancel();
    if (unregistered_ >= 0) {
      const linger abort{1, 0};
      (void)::setsockopt(unregistered_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close_unregistered();
    }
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
  // Opens the socket and starts a non-blocking connect to `endpoint`: true when the
  // connection is already made, false when it is under way.
  std::expected<bool, error_code> start_connect(const tcp::endpoint& endpoint);
  // The connection's descriptor, handed to the reactor or not (-1 once closed).
  int fd() { return unregistered_ >= 0 ? unregistered_ : socket_.native_handle(); }
  // Hands the descriptor to the reactor before a wait on it; an error closes it.
  error_code register_socket();
  void close_unregistered() {
    if (unregistered_ < 0) return;
    ::close(unregistered_);
    unregistered_ = -1;
  }
  // The socket's pending error: how a connect under way ended, or why the connection failed.
  error_code socket_error();
  // Whether the peer has acknowledged every byte written, or why the connection failed.
  std::expected<bool, LinkError> acknowledged();
  // Polls acknowledged() until it is true or fails.
  asio::awaitable<std::expected<void, LinkError>> wait_acknowledged();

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
  int unregistered_ = -1;  // a connection not yet handed to socket_
  tcp protocol_ = tcp::v4();
  // A real timer: it only paces the polling; the limit is read from clock_.
  asio::steady_timer ack_poll_;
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
  // Each address in turn, as a ranged connect would, until one answers.
  error_code last = asio::error::not_found;
  for (const auto& endpoint : endpoints) {
    co_await throw_if_stopped();
    const auto started = start_connect(endpoint);
    if (!started) {
      last = started.error();
      continue;
    }
    if (!*started) {
      // Not made within connect() itself: wait for the answer, within what is left.
      if (const error_code registering = register_socket(); registering) {
        last = registering;
        continue;
      }
      auto r = co_await within(socket_.async_wait(tcp::socket::wait_write, kTuple),
                               deadline - clock_.now());
      if (!r) {
        reset();
        co_return std::unexpected(LinkError{true, {}});
      }
      if (const auto& [wec] = *r; wec) {
        last = wec;
        continue;
      }
    }
    if (const error_code made = socket_error(); made) {
      last = made;
      continue;
    }
    co_return std::expected<void, LinkError>{};
  }
  reset();
  co_return std::unexpected(LinkError{false, last.message()});
}

std::expected<bool, error_code> TcpLink::start_connect(const tcp::endpoint& endpoint) {
  close();
  protocol_ = endpoint.protocol();
  unregistered_ = ::socket(protocol_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           protocol_.protocol());
  if (unregistered_ < 0) return std::unexpected(errno_code());
  const int fd = unregistered_;
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    const error_code refused = errno_code();
    close_unregistered();
    return std::unexpected(refused);
  }
  // A loopback or nearby printer has often answered by the time connect() returns: then the
  // data goes out on this thread instead of after another thread's wake-up.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1;
}

error_code TcpLink::register_socket() {
  if (unregistered_ < 0) return {};
  error_code ec;
  socket_.assign(protocol_, unregistered_, ec);
  if (ec) {
    close_unregistered();
    return ec;
  }
  unregistered_ = -1;
  return {};
}

error_code TcpLink::socket_error() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? error_code() : errno_code(err);
}

asio::awaitable<std::expected<void, LinkError>> TcpLink::write_all(std::string_view data,
                                                                   std::optional<Duration> limit) {
  // What the kernel takes at once needs no wait, and so no limit; a label usually goes whole.
  error_code ec;
  std::size_t written = 0;
  if (!data.empty()) {
    const ssize_t sent = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      written = static_cast<std::size_t>(sent);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = errno_code();
    }
  }
  if (!ec && written < data.size()) ec = register_socket();
  if (!ec && written < data.size()) {
    auto r = co_await within(asio::async_write(socket_, asio::buffer(data.substr(written)), kTuple),
                             limit);
    if (!r) {
      reset();
      co_return std::unexpected(LinkError{true, {}});
    }
    ec = std::get<0>(*r);
    written += std::get<1>(*r);
  }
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

std::expected<bool, LinkError> TcpLink::acknowledged() {
  if (const error_code failed = socket_error()) {
    return std::unexpected(LinkError{false, failed.message()});
  }
  int unacknowledged = 0;
  if (::ioctl(fd(), SIOCOUTQ, &unacknowledged) != 0) {
    return std::unexpected(LinkError{false, errno_code().message()});
  }
  // After the shutdown the queue also counts our FIN, one sequence number, which a peer that
  // keeps its side open acknowledges only when its delayed ACK fires (40 ms on Linux).
  return unacknowledged <= 1;
}

asio::awaitable<std::expected<void, LinkError>> TcpLink::wait_acknowledged() {
  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstAckPoll);
  while (true) {
    ack_poll_.expires_after(interval);
    if (auto [ec] = co_await ack_poll_.async_wait(kTuple); ec) {
      co_return std::unexpected(LinkError{false, ec.message()});
    }
    const auto acked = acknowledged();
    if (!acked) co_return std::unexpected(acked.error());
    if (*acked) co_return std::expected<void, LinkError>{};
    interval = std::min<std::chrono::steady_clock::duration>(interval * 2, kMaxAckPoll);
  }
}

asio::awaitable<std::expected<void, LinkError>> TcpLink::finish_sending(Duration limit) {
  error_code ec;
  if (::shutdown(fd(), SHUT_WR) != 0) ec = errno_code();
  // A reset connection refuses the shutdown; its own error says why.
  auto acked = acknowledged();
  if (acked && ec) acked = std::unexpected(LinkError{false, ec.message()});
  if (!acked) {
    reset();
    co_return std::unexpected(std::move(acked.error()));
  }
  // On loopback everything is usually acknowledged by now: then no timer is armed.
  if (*acked) co_return std::expected<void, LinkError>{};
  auto r = co_await within(wait_acknowledged(), limit);
  if (!r) {
    reset();
    co_return std::unexpected(LinkError{true, {}});
  }
  if (!*r) reset();
  co_return std::move(*r);
}

asio::awaitable<std::expected<std::string, LinkError>> TcpLink::read_once(std::size_t max,
                                                                          Duration limit) {
  if (const error_code registering = register_socket(); registering) {
    co_return std::unexpected(LinkError{false, registering.message()});
  }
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

// A failed write or acknowledgement of print data.
PrintError send_error(const LinkError& e) {
  if (e.timed_out) return PrintError::timeout();
  return PrintError::io(fmt::format(fmt::runtime(kSendFailed), e.text));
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
  log::diag_logf("{} network 连接目标: {}:{}（address={}），开始 connect", tag, target->host,
                 target->port, printer.address);
  auto link = std::make_shared<TcpLink>(co_await asio::this_coro::executor, *env.clock);
  const StopLink stop_link(link, stop);
  try {
    co_await link->throw_if_stopped();
    if (auto c = co_await link->connect(*target, env.limits.tcp_connect); !c) {
      if (c.error().timed_out) {
        log::diag_logf("{} network connect 超时（{}s）: {}:{}", tag,
                       limit_seconds(env.limits.tcp_connect), target->host, target->port);
        co_return std::unexpected(PrintError::timeout());
      }
      log::diag_logf("{} network connect 失败: {}:{}: {}", tag, target->host, target->port,
                     c.error().text);
      co_return std::unexpected(PrintError::offline(
          fmt::format(fmt::runtime(kConnectFailed), printer.address, c.error().text)));
    }
    log::diag_logf("{} network connect 成功: {}:{}", tag, target->host, target->port);
    for (std::uint32_t i = 1; i <= copies; ++i) {
      co_await link->throw_if_stopped();
      auto w = co_await link->write_all(data, env.limits.tcp_copy_write);
      if (!w) co_return std::unexpected(send_error(w.error()));
      log::diag_logf("{} network 写完成: 第 {}/{} 份，{} 字节", tag, i, copies, data.size());
    }
    // A completed write only means the local kernel took the bytes: a printer that resets
    // now has not printed them. Its acknowledgement gets the same limit as a copy's write.
    co_await link->throw_if_stopped();
    auto f = co_await link->finish_sending(env.limits.tcp_copy_write);
    if (!f) co_return std::unexpected(send_error(f.error()));
    log::diag_logf("{} network flush 完成，打印发送结束", tag);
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
  auto body = send_on_strand(std::move(printer), std::move(data), copies, env, std::move(stop));
  // On a strand already (a print job's operation is a task with one of its own), the link
  // lives there: a second strand would only cost the label a spawn on its way to the printer.
  if (rt::is_strand(co_await asio::this_coro::executor)) co_return co_await std::move(body);
  co_return co_await on_own_strand(std::move(body));
}

asio::awaitable<PrinterState> query_tcp_status(base::PrinterEntry printer, PrintEnv env,
                                               std::stop_token stop) {
  co_return co_await on_own_strand(status_on_strand(std::move(printer), env, std::move(stop)));
}

}  // namespace hub::print
