#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/tokens.hpp"
#include "core/platform/fs.hpp"

namespace hub::shell {
namespace {

constexpr std::string_view kKnock = "show\n";

std::string errno_text(int err) { return std::strerror(err); }

// The socket's address: its path when it fits sun_path, else an abstract name derived from
// that path (long temp directories in tests).
socklen_t socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, p.data(), p.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  }
  const std::string name = "ternvale-hub-" + base::salted_token_hash("instance", p).substr(0, 40);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool is_abstract(const sockaddr_un& addr) { return addr.sun_path[0] == '\0'; }

int listen_on(const std::filesystem::path& path) {
  sockaddr_un addr;
  const socklen_t len = socket_address(path, addr);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The lock is ours, so a socket file left there is a dead instance's.
  if (!is_abstract(addr)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells the running instance to show its window. It may have taken the lock a moment ago and
// not yet be listening: a few tries over about two seconds.
bool knock(const std::filesystem::path& path) {
  sockaddr_un addr;
  const socklen_t len = socket_address(path, addr);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      const bool sent = ::send(fd, kKnock.data(), kKnock.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(kKnock.size());
      ::close(fd);
      return sent;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) {
    sockaddr_un addr;
    socket_address(socket_path_, addr);
    if (!is_abstract(addr)) ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

int InstanceGuard::take_wakes() {
  int count = 0;
  while (listen_fd_ >= 0) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ++count;  // what the knock says does not matter: every knock shows the window
    ::close(c);
  }
  return count;
}

std::expected<std::variant<InstanceGuard, AlreadyRunning>, std::string> claim_single_instance(
    const std::filesystem::path& dir) {
  if (auto made = platform::create_private_directories(dir); !made) {
    return std::unexpected("创建数据目录失败 " + dir.string() + ": " + made.error());
  }
  const auto lock_path = dir / kInstanceLockName;
  const auto socket_path = dir / kInstanceSocketName;
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    return std::unexpected("打开单实例锁文件失败 " + lock_path.string() + ": " + errno_text(errno));
  }
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      return std::unexpected("锁定单实例锁文件失败 " + lock_path.string() + ": " + errno_text(err));
    }
    return AlreadyRunning{knock(socket_path)};
  }
  // Without a socket the hub still runs; later launches then only fail to show its window.
  const int listen_fd = listen_on(socket_path);
  return InstanceGuard(lock_fd, listen_fd, socket_path);
}

}  // namespace hub::shell
