#pragma once
// The layer under the server's WebSocket stream: a TCP socket whose incoming frames are held to a
// size cap, whose upgrade answer loses Beast's Server line, and which first hands on the bytes
// that arrived behind the HTTP request head. Included only by the connection's source.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "core/ws/wire_filters.hpp"

namespace hub::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A socket operation's handler marked as a continuation of what runs now. A reply's write
// nearly always completes at once, and so does a read of what already waits; unmarked, such a
// completion is queued for any io thread and wakes the other one (an epoll_ctl on the reactor),
// and the connection goes on over there.
template <typename Handler>
struct Continued {
  Handler handler;

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continued*) { return true; }
};

class GuardedSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;

  GuardedSocket(asio::ip::tcp::socket socket, std::uint64_t max_frame)
      : socket_(std::move(socket)), guard_(max_frame) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  // From now on reads are WebSocket frames; `early` (bytes read past the request head) comes
  // first.
  void start_frames(std::string early) {
    early_ = std::move(early);
    frames_ = true;
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, socket_);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Past the upgrade answer writes go straight to the socket. Wrapped, the operation grew
    // past what Asio recycles and was allocated and freed on every write.
    if (filter_.head_done()) {
      return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
          [](auto handler, asio::ip::tcp::socket& socket, const Buffers& b) {
            socket.async_write_some(b, Continued<decltype(handler)>{std::move(handler)});
          },
          token, std::ref(socket_), buffers);
    }
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, socket_);
  }

 private:
  // Checks the `n` bytes just placed in `buffers`; returns how many Beast may have.
  template <typename Buffers>
  std::size_t check_frames(const Buffers& buffers, std::size_t n) {
    if (!frames_) return n;
    std::size_t seen = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && seen < n; ++it) {
      const asio::mutable_buffer b = *it;
      const std::size_t len = std::min(b.size(), n - seen);
      const std::size_t ok = guard_.scan({static_cast<const std::uint8_t*>(b.data()), len});
      if (ok < len) return seen + ok;
      seen += len;
    }
    return n;
  }

  template <typename Buffers>
  struct ReadOp {
    GuardedSocket& s;
    Buffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (s.guard_.tripped() || !s.early_.empty()) {
          // Completes through the executor, never inside the initiating call.
          asio::post(s.socket_.get_executor(),
                     [self = std::move(self)]() mutable { self(beast::error_code{}, 0); });
          return;
        }
        s.socket_.async_read_some(buffers, std::move(self));
        return;
      }
      if (s.guard_.tripped()) return self.complete(frame_too_big_error(), 0);
      if (!s.early_.empty() && !ec && n == 0) {
        n = asio::buffer_copy(buffers, asio::buffer(s.early_));
        s.early_.erase(0, n);
      }
      if (ec) return self.complete(ec, n);
      const std::size_t ok = s.check_frames(buffers, n);
      if (ok == 0 && n > 0) return self.complete(frame_too_big_error(), 0);
      self.complete(ec, ok);
    }
  };

  // A write while the upgrade answer is still going out: it passes the header filter.
  template <typename Buffers>
  struct WriteOp {
    GuardedSocket& s;
    Buffers buffers;
    std::size_t size = 0;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
      if (started) {
        s.out_.clear();
        self.complete(ec, ec ? 0 : size);
        return;
      }
      started = true;
      size = asio::buffer_size(buffers);
      {
        std::string in(size, '\0');
        asio::buffer_copy(asio::buffer(in), buffers);
        s.filter_.feed(in, s.out_);
      }
      if (s.out_.empty()) {
        asio::post(s.socket_.get_executor(),
                   [self = std::move(self)]() mutable { self(beast::error_code{}, 0); });
        return;
      }
      asio::async_write(s.socket_, asio::buffer(s.out_), std::move(self));
    }
  };

  asio::ip::tcp::socket socket_;
  FrameSizeGuard guard_;
  ServerHeaderFilter filter_;
  std::string early_;
  std::string out_;
  bool frames_ = false;
};

// Closing goes straight to the socket.
inline void teardown(beast::role_type role, GuardedSocket& s, beast::error_code& ec) {
  beast::websocket::teardown(role, s.next_layer(), ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, GuardedSocket& s, Handler&& handler) {
  beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace hub::ws::detail

// The handler's executor, allocator and cancellation slot are those of the handler inside.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, hub::ws::detail::Continued<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const hub::ws::detail::Continued<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const hub::ws::detail::Continued<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
