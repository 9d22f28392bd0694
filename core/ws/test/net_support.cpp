#include "core/ws/test/net_support.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/platform/base64.hpp"
#include "testing/socket_util.hpp"

namespace hub::ws::test {

namespace asio = boost::asio;
using hub::testing::WsOpcode;

namespace {

using hub::testing::loopback;
using hub::testing::write_all;

// Reads and writes on `fd` give up after kHangLimit instead of hanging the test.
void guard_socket(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) == 1;
}

// Appends what one read gives; false at the end of the stream or on an error.
bool read_more(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads until the peer ends the stream (or the hang guard fires).
void read_until_end(int fd) {
  std::string ignored;
  while (read_more(fd, ignored)) ignored.clear();
}

// The Sec-WebSocket-Accept answer to `key`.
std::string accept_key(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  return platform::base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The value of the Sec-WebSocket-Key header of a request head.
std::string websocket_key(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view name = "\r\nsec-websocket-key:";
  const std::size_t at = lower.find(name);
  if (at == std::string::npos) return "";
  std::size_t from = at + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The payload of the client's first frame (masked, its length under 2^16), read from `buf`
// and the socket; nullopt when the stream ends first.
std::optional<std::string> read_client_frame(int fd, std::string& buf) {
  auto need = [&](std::size_t n) {
    while (buf.size() < n) {
      if (!read_more(fd, buf)) return false;
    }
    return true;
  };
  if (!need(2)) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (!need(4)) return std::nullopt;
    len = (static_cast<std::size_t>(static_cast<unsigned char>(buf[2])) << 8) |
          static_cast<unsigned char>(buf[3]);
    head = 4;
  }
  if (!need(head + 4 + len)) return std::nullopt;
  const std::string mask = buf.substr(head, 4);
  std::string payload = buf.substr(head + 4, len);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  buf.erase(0, head + 4 + len);
  return payload;
}

}  // namespace

// --- RawClient ------------------------------------------------------------------------------

RawClient::RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  guard_socket(fd_);
  const sockaddr_in a = loopback(port);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
      << std::strerror(errno);
}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes) { return fd_ >= 0 && write_all(fd_, bytes); }

std::optional<std::string> RawClient::read_to_end() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
    if (n < 0) return std::nullopt;  // the hang guard fired
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void RawClient::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// --- FakeHolder -----------------------------------------------------------------------------

struct FakeHolder::Impl {
  explicit Impl(HolderScript s) : script(std::move(s)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "holder: " << std::strerror(errno);
    }
    port = ntohs(a.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~Impl() {
    if (thread.joinable()) thread.join();
    ::close(listener);
  }

  void serve() {
    if (!wait_readable(listener)) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    guard_socket(fd);
    if (script.websocket) {
      serve_websocket(fd);
    } else {
      serve_raw(fd);
    }
    ::close(fd);
  }

  void serve_websocket(int fd) {
    std::string buf;
    std::size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) return;
    }
    const std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(websocket_key(head)) + "\r\n\r\n";
    if (!write_all(fd, answer)) return;
    auto first = read_client_frame(fd, buf);
    if (!first) return;
    got = std::move(*first);
    for (const std::string& frame : script.frames) {
      if (!write_all(fd, frame)) return;
    }
    // Holds the connection until the client lets go.
    read_until_end(fd);
  }

  void serve_raw(int fd) {
    if (script.close_at_once) return;
    if (!read_more(fd, got)) return;
    if (!script.raw_reply.empty() && !write_all(fd, script.raw_reply)) return;
    read_until_end(fd);
  }

  HolderScript script;
  int listener = -1;
  std::uint16_t port = 0;
  std::string got;
  std::thread thread;
};

std::string server_frame(WsOpcode opcode, std::string_view payload) {
  return hub::testing::ws_frame(opcode, payload, true, false);
}

HolderScript websocket_holder(std::vector<std::string> frames) {
  HolderScript s;
  s.frames = std::move(frames);
  return s;
}

HolderScript tcp_holder(std::string reply, bool close_at_once) {
  HolderScript s;
  s.websocket = false;
  s.raw_reply = std::move(reply);
  s.close_at_once = close_at_once;
  return s;
}

FakeHolder::FakeHolder(HolderScript script) : impl_(std::make_unique<Impl>(std::move(script))) {}

FakeHolder::~FakeHolder() = default;

std::uint16_t FakeHolder::port() const { return impl_->port; }

std::string FakeHolder::received() {
  if (impl_->thread.joinable()) impl_->thread.join();
  return impl_->got;
}

// --- system call filters ----------------------------------------------------------------------

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Installs on the calling thread a filter that gives `action` to the calls in `nrs`; returns the
// seccomp result (a listener descriptor with SECCOMP_FILTER_FLAG_NEW_LISTENER), -1 on failure.
int install_filter(std::initializer_list<long> nrs, std::uint32_t action, unsigned flags) {
  if (kAuditArch == 0) return -1;
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long nr : nrs) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog));
}

}  // namespace

bool refuse_syscall_on_this_thread(long nr, int err) {
  return install_filter({nr}, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & 0xffff), 0) ==
         0;
}

struct AcceptShortage::Impl {
  int fd = -1;
  int error = EMFILE;
  std::atomic<int> left{-1};  // failures still to give; negative: until end()
  std::atomic<bool> short_of_files{true};
  std::atomic<bool> stop{false};
  std::thread answers;

  void answer() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> req_buf(sizes.seccomp_notif), resp_buf(sizes.seccomp_notif_resp);
    auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      std::fill(req_buf.begin(), req_buf.end(), 0);
      if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;
      std::fill(resp_buf.begin(), resp_buf.end(), 0);
      resp->id = req->id;
      const bool fail = short_of_files && left.load() != 0;
      if (fail && left.load() > 0) --left;
      if (fail) {
        resp->error = -error;
      } else {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
  }
};

AcceptShortage::AcceptShortage(int error, int times) : impl_(std::make_unique<Impl>()) {
  impl_->error = error;
  impl_->left = times;
  impl_->fd = install_filter({SYS_accept, SYS_accept4}, SECCOMP_RET_USER_NOTIF,
                             SECCOMP_FILTER_FLAG_NEW_LISTENER);
  if (impl_->fd >= 0) impl_->answers = std::thread([impl = impl_.get()] { impl->answer(); });
}

AcceptShortage::~AcceptShortage() {
  impl_->stop = true;
  if (impl_->answers.joinable()) impl_->answers.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool AcceptShortage::ok() const { return impl_->fd >= 0; }
void AcceptShortage::end() { impl_->short_of_files = false; }

// --- LoopbackFixture ------------------------------------------------------------------------

std::shared_ptr<WsServer> LoopbackFixture::server() {
  if (!server_) server_ = std::make_shared<WsServer>(dispatcher(), config_, events_, diag_, clock_);
  return server_;
}

std::uint16_t LoopbackFixture::start(bool lan_mode, WsServiceOptions options) {
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto ended = std::make_shared<std::promise<std::error_code>>();
  auto port = listening->get_future();
  ended_ = ended->get_future().share();
  if (options.port == kWsPort) options.port = 0;  // never the real port
  options.on_listening = [listening](asio::ip::tcp::endpoint local) {
    listening->set_value(local.port());
  };
  asio::co_spawn(runtime_.executor(), run_ws_service(server(), lan_mode, std::move(options)),
                 [ended, listening](std::exception_ptr e, std::error_code ec) {
                   if (e) ec = std::make_error_code(std::errc::state_not_recoverable);
                   ended->set_value(ec);
                   try {
                     listening->set_value(0);
                   } catch (const std::future_error&) {
                     // it was listening
                   }
                 });
  if (port.wait_for(kHangLimit) != std::future_status::ready) return 0;
  return port.get();
}

std::optional<std::error_code> LoopbackFixture::service_end(std::chrono::milliseconds wait) {
  if (!ended_.valid() || ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return ended_.get();
}

bool LoopbackFixture::wait_until_no_receivers() {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (events_.receiver_count() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace hub::ws::test
