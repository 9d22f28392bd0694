#include "core/ws/test/net_support.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/base/log.hpp"

namespace hub::ws::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Reads and writes on `socket` give up after kHang instead of hanging the test.
void guard_socket(tcp::socket& socket) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kHang).count();
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) == 1;
}

}  // namespace

std::string client_text_frame(std::string_view payload) {
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | payload.size());
  frame += std::string(4, '\0');
  frame += payload;
  return frame;
}

// --- LogLines -------------------------------------------------------------------------------

struct LogLines::Sink final : spdlog::sinks::base_sink<std::mutex> {
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                       std::string(msg.payload.data(), msg.payload.size());
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    cv.notify_all();
  }
  void flush_() override {}

  std::size_t count_locked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

LogLines::LogLines(std::string_view target) : target_(target), sink_(std::make_shared<Sink>()) {
  auto& logger = hub::log::get(target_);
  old_level_ = logger.level();
  logger.sinks().push_back(sink_);
  logger.set_level(spdlog::level::trace);
}

LogLines::~LogLines() {
  auto& logger = hub::log::get(target_);
  std::erase(logger.sinks(), sink_);
  logger.set_level(static_cast<spdlog::level::level_enum>(old_level_));
}

bool LogLines::wait_for(std::string_view needle, std::size_t count) {
  std::unique_lock lock(sink_->mu);
  return sink_->cv.wait_for(lock, kHang, [&] { return sink_->count_locked(needle) >= count; });
}

std::size_t LogLines::count(std::string_view needle) const {
  std::lock_guard lock(sink_->mu);
  return sink_->count_locked(needle);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// --- WsClient -------------------------------------------------------------------------------

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::string error;
  bool ok = false;
  bool pong = false;
};

WsClient::WsClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  auto& socket = impl_->ws.next_layer();
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) {
    guard_socket(socket);
    impl_->ws.handshake(fmt::format("127.0.0.1:{}", port), "/", ec);
  }
  impl_->error = ec ? ec.message() : "";
  impl_->ok = !ec;
  impl_->ws.read_message_max(0);
  impl_->ws.auto_fragment(false);
  impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) impl_->pong = true;
  });
}

WsClient::~WsClient() = default;

bool WsClient::ok() const { return impl_->ok; }
const std::string& WsClient::error() const { return impl_->error; }

bool WsClient::send_text(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool WsClient::send_binary(std::string_view bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes), ec);
  return !ec;
}

bool WsClient::ping() {
  beast::error_code ec;
  impl_->ws.ping({}, ec);
  return !ec;
}

bool WsClient::send_fragments(const std::vector<std::size_t>& sizes) {
  impl_->ws.text(true);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string chunk(sizes[i], 'a');
    beast::error_code ec;
    impl_->ws.write_some(i + 1 == sizes.size(), asio::buffer(chunk), ec);
    if (ec) return false;
  }
  return true;
}

Message WsClient::next() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (!ec) {
    return {impl_->ws.got_text() ? MessageKind::Text : MessageKind::Binary,
            beast::buffers_to_string(buffer.data())};
  }
  if (ec == websocket::error::closed || ec == asio::error::eof) return {MessageKind::Closed, {}};
  return {MessageKind::Error, ec.message()};
}

bool WsClient::pong_seen() { return std::exchange(impl_->pong, false); }

std::string WsClient::request(std::string_view text) {
  if (!send_text(text)) return "(send failed)";
  for (;;) {
    Message m = next();
    if (m.kind == MessageKind::Text) return m.text;
    if (m.kind != MessageKind::Binary) return "(no reply: " + m.text + ")";
  }
}

void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

void WsClient::drop() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

// --- RawClient ------------------------------------------------------------------------------

struct RawClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
};

RawClient::RawClient() : impl_(std::make_unique<Impl>()) {
  impl_->socket.open(tcp::v4());
  guard_socket(impl_->socket);
}

RawClient::RawClient(std::uint16_t port) : RawClient() { connect(port); }

bool RawClient::connect(std::uint16_t port) {
  beast::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

RawClient::~RawClient() = default;

bool RawClient::send(std::string_view bytes) {
  beast::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
  return !ec;
}

std::optional<std::string> RawClient::read_to_end() {
  std::string out;
  char buf[4096];
  for (;;) {
    beast::error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
    if (ec) return std::nullopt;  // the hang guard fired
  }
}

void RawClient::close() {
  beast::error_code ec;
  impl_->socket.close(ec);
}

// --- FakeHolder -----------------------------------------------------------------------------

struct FakeHolder::Impl {
  explicit Impl(HolderScript s) : script(std::move(s)) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    thread = std::thread([this] { serve(); });
  }

  void serve() {
    if (!wait_readable(acceptor.native_handle())) return;
    beast::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) return;
    guard_socket(socket);
    if (!script.websocket) return serve_raw(std::move(socket));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return;
    got = beast::buffers_to_string(buffer.data());
    for (const Message& m : script.sends) {
      if (m.kind == MessageKind::Ping) {
        ws.ping({}, ec);
      } else {
        ws.text(m.kind == MessageKind::Text);
        ws.write(asio::buffer(m.text), ec);
      }
      if (ec) return;
    }
    // Holds the connection until the client lets go.
    for (;;) {
      buffer.consume(buffer.size());
      ws.read(buffer, ec);
      if (ec) return;
    }
  }

  void serve_raw(tcp::socket socket) {
    if (script.close_at_once) return;
    char buf[4096];
    beast::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    got.assign(buf, n);
    if (!script.raw_reply.empty()) asio::write(socket, asio::buffer(script.raw_reply), ec);
    while (!ec) socket.read_some(asio::buffer(buf), ec);
  }

  HolderScript script;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string got;
  std::thread thread;
};

HolderScript websocket_holder(std::vector<Message> sends) {
  HolderScript s;
  s.sends = std::move(sends);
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

FakeHolder::~FakeHolder() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHolder::port() const { return impl_->acceptor.local_endpoint().port(); }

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
      if (short_of_files) {
        resp->error = -EMFILE;
      } else {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
  }
};

AcceptShortage::AcceptShortage() : impl_(std::make_unique<Impl>()) {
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

// --- HubNetFixture --------------------------------------------------------------------------

base::HubConfig net_test_config() {
  base::HubConfig c;
  c.hub.token_salt = "00112233445566778899aabbccddeeff";
  c.hub.pairing_code = std::string(kPairingCode);
  c.hub.hub_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  return c;
}

HubNetFixture::HubNetFixture(std::size_t io_threads)
    : state_(std::make_shared<HubState>(net_test_config())), runtime_(io_threads, 2) {}

HubNetFixture::~HubNetFixture() { runtime_.stop(); }

std::uint16_t HubNetFixture::start(bool lan_mode, WsServiceOptions options) {
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto ended = std::make_shared<std::promise<std::error_code>>();
  auto port = listening->get_future();
  ended_ = ended->get_future().share();
  if (options.port == kWsPort) options.port = 0;  // never the real port
  options.on_listening = [listening](tcp::endpoint local) { listening->set_value(local.port()); };
  asio::co_spawn(runtime_.executor(), run_ws_service(state_, lan_mode, std::move(options)),
                 [ended, listening](std::exception_ptr e, std::error_code ec) {
                   if (e) ec = std::make_error_code(std::errc::state_not_recoverable);
                   ended->set_value(ec);
                   try {
                     listening->set_value(0);
                   } catch (const std::future_error&) {
                     // it was listening
                   }
                 });
  if (port.wait_for(kHang) != std::future_status::ready) return 0;
  return port.get();
}

std::optional<std::error_code> HubNetFixture::service_end(std::chrono::milliseconds wait) {
  if (!ended_.valid() || ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return ended_.get();
}

bool HubNetFixture::wait_until_no_receivers() {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (state_->events.receiver_count() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace hub::ws::test
