/*
 * Relays each accepted connection to the upstream port on a thread of its own. The acceptor thread
 * takes connections and stores a Pipe for each, while set_mode() runs on the caller's thread, cuts
 * the stored pipes and closes or reopens the listening socket. mu_ guards listen_fd_ and pipes_,
 * which both threads use; a byte written to wake_ gets the acceptor out of its poll.
 */
#include "app/test/soak/tcp_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/socket_util.hpp"

namespace hub::soak {

// One relayed connection; shutting both sockets down ends its thread.
struct TcpGate::Pipe {
  int down = -1;
  int up = -1;
  std::thread worker;
  std::atomic<bool> done{false};

  void relay(bool stall) {
    pollfd fds[2] = {{down, POLLIN, 0}, {up, stall ? short{0} : short{POLLIN}, 0}};
    char buffer[16384];
    for (;;) {
      // There is no time-out: an idle relay sleeps until data comes or cut() shuts the sockets
      // down, which poll reports as a hang-up.
      if (::poll(fds, up >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(down, buffer, sizeof buffer);
        if (n <= 0) break;
        // A stalled connection swallows what the hub sends.
        if (!stall && !hub::testing::write_all(up, {buffer, static_cast<std::size_t>(n)})) break;
      }
      if (up >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(up, buffer, sizeof buffer);
        if (n <= 0 || !hub::testing::write_all(down, {buffer, static_cast<std::size_t>(n)})) {
          break;
        }
      }
    }
    // Set as the thread's last step, so joining a pipe marked done hardly waits.
    done = true;
  }
  void cut() {
    ::shutdown(down, SHUT_RDWR);
    if (up >= 0) ::shutdown(up, SHUT_RDWR);
  }
  ~Pipe() {
    cut();
    // The descriptors are closed only after the join; closed earlier, their numbers could be
    // reused while the thread still polls them.
    if (worker.joinable()) worker.join();
    ::close(down);
    if (up >= 0) ::close(up);
  }
};

TcpGate::TcpGate(std::uint16_t upstream_port) : upstream_(upstream_port) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen();
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpGate::~TcpGate() {
  // The flag comes before the wake byte, so the woken loop sees it. Joining the acceptor before
  // cut_all() ensures that no new pipe is added after the cut.
  stopping_ = true;
  (void)::write(wake_[1], "x", 1);
  acceptor_.join();
  unlisten();
  cut_all();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TcpGate::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TcpGate::listen() {
  std::lock_guard lock(mu_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 the first time, so the system picks a free port; it is kept below, and a later
  // listen() after Refuse binds the same one.
  sockaddr_in a = hub::testing::loopback(port_);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("gate cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

void TcpGate::unlisten() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void TcpGate::cut_all() {
  std::vector<std::shared_ptr<Pipe>> pipes;
  {
    std::lock_guard lock(mu_);
    // Only the swap is done under the lock, so the joins below do not hold up the acceptor.
    pipes.swap(pipes_);
  }
  pipes.clear();  // each joins its thread
}

void TcpGate::set_mode(Mode mode) {
  const Mode old = mode_.exchange(mode);
  if (old == mode) return;
  // The acceptor polls the listening socket: wake it around the change.
  if (mode == Mode::Refuse) unlisten();
  cut_all();
  // Reopened only after the old pipes are gone; the wake byte then makes the acceptor pick up the
  // new descriptor without waiting out its poll.
  if (old == Mode::Refuse) listen();
  (void)::write(wake_[1], "x", 1);
}

void TcpGate::accept_loop() {
  while (!stopping_) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = listen_fd_;
    }
    // The wake pipe stands first so that while refusing, with fd at -1, the count of 1 leaves the
    // listening entry out.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, 1000) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[16];
      (void)::read(wake_[0], drain, sizeof drain);
      continue;
    }
    const int down = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) continue;
    // Stalled connections count as well, and so do those whose upstream connect fails below.
    ++accepted_;
    auto pipe = std::make_shared<Pipe>();
    pipe->down = down;
    const bool stall = mode_ == Mode::Stall;
    if (!stall) {
      pipe->up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = hub::testing::loopback(upstream_);
      // Leaving here drops the only reference, so ~Pipe closes both sockets and the client sees
      // its connection end.
      if (::connect(pipe->up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    }
    // The thread gets a plain pointer: ~Pipe joins it, so the Pipe outlives it, whereas a shared
    // reference held by the thread would keep the Pipe alive.
    pipe->worker = std::thread([p = pipe.get(), stall] { p->relay(stall); });
    std::lock_guard lock(mu_);
    // Finished pipes are cleared out only when a new connection is stored, or by cut_all().
    std::erase_if(pipes_, [](const auto& q) { return q->done.load(); });
    pipes_.push_back(std::move(pipe));
  }
}

}  // namespace hub::soak
