/*
 * Runs scripted printers on real loopback sockets. One thread accepts, and each connection gets
 * its own thread that follows the script's mode, appends what it reads to its record and signals a
 * condition variable on which the wait methods sleep. A single mutex guards the records, totals
 * and flags. Shutdown needs two signals, a flag for threads waiting on the condition variable and
 * a pipe for those in poll. The two other hosts need no threads: they get their behavior from how
 * the kernel treats a bound or a full listening socket.
 */
#include "testing/fake_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "testing/socket_util.hpp"

namespace hub::testing {
namespace {

// Waits that only pass it when something is broken.
constexpr auto kHangLimit = std::chrono::seconds(60);

// Reports errno, so it has to be called before anything else can overwrite it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fake printer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A TCP socket bound to an OS-chosen loopback port.
int bound_socket(std::uint16_t& port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Set on the listening socket before listen(), because accepted connections inherit the buffer
  // size from it.
  if (receive_buffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    fail("SO_RCVBUF");
  }
  // Port 0 lets the system choose; getsockname() then reads back which port it took.
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port = ntohs(a.sin_port);
  return fd;
}

std::string loopback_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

void reset_and_close(int fd) {
  // Linger switched on with zero seconds makes close() send a reset and discard unsent data
  // instead of ending the connection normally.
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The caller must hold lk, as the predicates read guarded fields. A timeout aborts the whole
// process after recording the failure.
template <typename Pred>
void wait_or_fail(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred pred,
                  const char* what) {
  if (!cv.wait_for(lk, kHangLimit, pred)) {
    ADD_FAILURE() << "fake printer: timed out waiting for " << what;
    std::abort();
  }
}

}  // namespace

// Kept behind a unique_ptr so the reference its thread holds stays valid when conns_ grows. An fd
// of -1 means serve() has already closed it, and the destructor must not close that number again.
struct FakePrinter::Conn {
  int fd = -1;
  std::string data;  // guarded by mu_
  std::thread thread;
};

FakePrinter::FakePrinter() : FakePrinter(Script{}) {}

FakePrinter::FakePrinter(Script script) : script_(std::move(script)) {
  listen_fd_ = bound_socket(port_, script_.receive_buffer);
  if (::listen(listen_fd_, 128) != 0) fail("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  // Started last, since the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakePrinter::~FakePrinter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The byte is never read, so the pipe stays readable and this one write wakes the acceptor and
  // every connection thread in poll.
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  // Joined before the loop below so that conns_ can no longer grow while it is walked without the
  // lock.
  acceptor_.join();
  for (auto& c : conns_) {
    c->thread.join();
    if (c->fd >= 0) ::close(c->fd);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakePrinter::address() const { return loopback_address(port_); }

std::size_t FakePrinter::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

std::vector<std::string> FakePrinter::received() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : conns_) out.push_back(c->data);
  return out;
}

std::size_t FakePrinter::total_received() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::chrono::steady_clock::time_point FakePrinter::last_received_at() const {
  std::lock_guard lk(mu_);
  return last_received_at_;
}

void FakePrinter::wait_received(std::size_t n) const {
  std::unique_lock lk(mu_);
  wait_or_fail(
      changed_, lk, [&] { return total_ >= n; }, "received bytes");
}

void FakePrinter::wait_client_ends(std::size_t n) const {
  std::unique_lock lk(mu_);
  wait_or_fail(
      changed_, lk, [&] { return ended_ >= n; }, "the client's end");
}

// Returns only when the stalled connection has been read to its end, so the client has to close
// beforehand or from another thread. The flag stays set, and later connections in this mode do not
// stall.
FakePrinter::Drain FakePrinter::resume() {
  std::unique_lock lk(mu_);
  resumed_ = true;
  changed_.notify_all();
  wait_or_fail(
      changed_, lk, [&] { return drained_.has_value(); }, "the drain");
  return *drained_;
}

void FakePrinter::reset_stalled() {
  std::lock_guard lk(mu_);
  reset_ = true;
  changed_.notify_all();
}

void FakePrinter::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // Checked before accepting, so a shutdown wins over a connection that arrives at the same
    // moment.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn& c = *conn;
    conns_.push_back(std::move(conn));
    c.thread = std::thread([this, &c] { serve(c); });
    changed_.notify_all();
  }
}

// The limit counts everything the connection has received so far, not just this call. A second
// call with a higher limit carries on where the first stopped.
bool FakePrinter::read_into(Conn& conn, std::size_t limit) {
  char buf[65536];
  while (true) {
    std::size_t have;
    {
      std::lock_guard lk(mu_);
      have = conn.data.size();
    }
    if (have >= limit) return true;
    pollfd fds[2] = {{conn.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[1].revents) return false;
    // Never takes more than the limit allows, so the rest stays in the kernel's queue: with a
    // limit of 100 and 60 bytes held, at most 40 are read.
    const ssize_t n = ::recv(conn.fd, buf, std::min(sizeof buf, limit - have), 0);
    // An orderly close and a reset both count as the client's end.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      client_ended(conn);
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    last_received_at_ = now;
    conn.data.append(buf, static_cast<std::size_t>(n));
    total_ += static_cast<std::size_t>(n);
    changed_.notify_all();
  }
}

void FakePrinter::client_ended(Conn&) {
  std::lock_guard lk(mu_);
  ++ended_;
  changed_.notify_all();
}

void FakePrinter::serve(Conn& conn) {
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  switch (script_.mode) {
    case Mode::Sink:
      read_into(conn, kAll);
      return;
    case Mode::CloseEarly:
      // With `after` at 0 this succeeds without reading, and the reset follows at once. If the
      // client ends first there is no reset, and the destructor closes the socket.
      if (read_into(conn, script_.after)) {
        std::lock_guard lk(mu_);
        reset_and_close(conn.fd);
        conn.fd = -1;
      }
      return;
    case Mode::HostStatus:
      if (!read_into(conn, 5)) return;
      if (script_.reply) {
        const std::string& r = *script_.reply;
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of a signal that
        // would kill the test process.
        if (!r.empty() && ::send(conn.fd, r.data(), r.size(), MSG_NOSIGNAL) < 0) return;
        if (script_.close_after_reply) {
          ::shutdown(conn.fd, SHUT_WR);
        }
      }
      read_into(conn, kAll);
      return;
    case Mode::Stall: {
      if (!read_into(conn, script_.after)) return;
      {
        std::unique_lock lk(mu_);
        // Has no time limit, so the destructor must set stopping_ and notify.
        changed_.wait(lk, [&] { return resumed_ || reset_ || stopping_; });
        if (stopping_) return;
        if (reset_) {
          reset_and_close(conn.fd);
          conn.fd = -1;
          return;
        }
      }
      // The queue is measured before reading restarts. If 100 bytes were read, 300 are queued and
      // the client sends 1000 in all, the result is 300 queued and 900 read after resuming.
      int queued = 0;
      if (::ioctl(conn.fd, FIONREAD, &queued) != 0) fail("FIONREAD");
      std::size_t before;
      {
        std::lock_guard lk(mu_);
        before = conn.data.size();
      }
      read_into(conn, kAll);
      std::lock_guard lk(mu_);
      drained_ = Drain{static_cast<std::size_t>(queued), conn.data.size() - before};
      changed_.notify_all();
      return;
    }
  }
}

RefusedPort::RefusedPort() { fd_ = bound_socket(port_); }
RefusedPort::~RefusedPort() { ::close(fd_); }
std::string RefusedPort::address() const { return loopback_address(port_); }

SilentHost::SilentHost() {
  listen_fd_ = bound_socket(port_);
  // A backlog of 0 holds one connection; the filler takes it, and the SYNs of every later
  // attempt are dropped, so those attempts stay pending.
  if (::listen(listen_fd_, 0) != 0) fail("listen");
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_fd_ < 0) fail("socket");
  const sockaddr_in a = loopback(port_);
  // Succeeds though nobody accepts, because the kernel completes the handshake for a queued
  // connection.
  if (::connect(filler_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    fail("connect");
  }
}

SilentHost::~SilentHost() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

std::string SilentHost::address() const { return loopback_address(port_); }

// Must come before accept_and_read(), which would otherwise take the filler and wait on a
// connection that stays open until the destructor.
void SilentHost::let_in() {
  const int queued = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (queued < 0) fail("accept");
  ::close(queued);
}

std::string SilentHost::accept_and_read() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace hub::testing
