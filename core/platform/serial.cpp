#include "core/platform/serial.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/platform/serial_speed.hpp"

namespace hub::platform::serial {
namespace {

struct BaudCode {
  std::uint32_t baud;
  speed_t code;
};

constexpr std::array<BaudCode, 26> kBauds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
}};

std::optional<speed_t> speed_code(std::uint32_t baud) {
  for (const auto& b : kBauds) {
    if (b.baud == baud) return b.code;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> speed_baud(speed_t code) {
  for (const auto& b : kBauds) {
    if (b.code == code) return b.baud;
  }
  return std::nullopt;
}

Error errno_error(int code) { return Error{code, error_text(code)}; }

// A rate the driver sets within this many per mille of the one asked for is taken: real UARTs
// divide a clock and land near, not on, most rates.
constexpr std::uint64_t kSpeedTolerancePerMille = 20;

Error speed_refused(std::uint32_t baud, int code) {
  return Error{code, fmt::format("{} baud is not supported by the port's driver ({})", baud,
                                 error_text(code))};
}

// Sets a rate without a B-constant by number, and checks the driver took it.
std::expected<void, Error> apply_any_speed(int fd, std::uint32_t baud) {
  if (const int err = detail::set_speed(fd, baud); err != 0) {
    return std::unexpected(speed_refused(baud, err));
  }
  const auto actual = detail::speed_of(fd).value_or(0);
  const std::uint64_t diff = actual > baud ? actual - baud : baud - actual;
  if (diff * 1000 > std::uint64_t{baud} * kSpeedTolerancePerMille) {
    return std::unexpected(speed_refused(baud, EINVAL));
  }
  return {};
}

tcflag_t size_flag(std::uint8_t data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// libserialport's error: the system's text for SP_ERR_FAIL, a fixed one otherwise.
Error library_error(sp_return result) {
  if (result == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    Error error{sp_last_error_code(), message != nullptr ? message : "failed"};
    sp_free_error_message(message);
    return error;
  }
  switch (result) {
    case SP_ERR_ARG:
      return Error{0, "invalid argument"};
    case SP_ERR_MEM:
      return Error{ENOMEM, "out of memory"};
    case SP_ERR_SUPP:
      return Error{0, "not supported"};
    default:
      return Error{0, "failed"};
  }
}

std::optional<std::string> library_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string error_text(int code) {
  const char* description = strerrordesc_np(code);
  return description != nullptr ? description : "Unknown error " + std::to_string(code);
}

bool is_busy_error(int code) {
  // The errno values whose descriptions speak of busy, denied or permission.
  return code == EBUSY || code == EACCES || code == ETXTBSY;
}

Port::Port(Port&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Port& Port::operator=(Port&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Port::~Port() { close(); }

void Port::close() {
  if (fd_ >= 0) {
    // A pty's exclusive flag outlives the slave's close while the master stays open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<Port, Error> Port::open(const std::string& path, const LineSettings& settings) {
  if (settings.baud == 0) return std::unexpected(errno_error(EINVAL));
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  Port port(fd);
  // A COM port belongs to one program at a time. TIOCEXCL keeps other openers out (root
  // passes it), the lock keeps out every opener that also locks, root included.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return std::unexpected(errno_error(err == EWOULDBLOCK ? EBUSY : err));
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(errno_error(errno));
  if (auto applied = apply_line_settings(tio, settings); !applied) {
    return std::unexpected(applied.error());
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(errno_error(errno));
  if (!speed_code(settings.baud)) {
    if (auto set = apply_any_speed(fd, settings.baud); !set) return std::unexpected(set.error());
  }
  ::ioctl(fd, TIOCEXCL);
  return port;
}

std::expected<std::size_t, Error> Port::read(char* buffer, std::size_t max,
                                             std::chrono::milliseconds limit) {
  return read(buffer, max, limit, -1);
}

std::expected<std::size_t, Error> Port::read(char* buffer, std::size_t max,
                                             std::optional<std::chrono::milliseconds> limit,
                                             int wake_fd) {
  if (fd_ < 0) return std::unexpected(errno_error(EBADF));
  if (max == 0) return 0;
  pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  const int timeout = limit ? static_cast<int>(std::max<std::int64_t>(limit->count(), 0)) : -1;
  for (;;) {
    const int ready = ::poll(pfd, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno_error(errno));
    if (ready == 0) return 0;
    if (pfd[0].revents == 0) return 0;  // woken
    break;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, max);
    if (n >= 0) {
      // Readable with no bytes: the other end is gone.
      if (n == 0) return std::unexpected(errno_error(EIO));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(errno_error(errno));
  }
}

std::expected<void, Error> Port::write_all(std::string_view bytes,
                                           std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::unexpected(errno_error(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(errno_error(errno));
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno_error(errno));
    if (ready == 0) return std::unexpected(errno_error(ETIMEDOUT));
  }
  return {};
}

std::expected<void, Error> apply_line_settings(termios& tio, const LineSettings& settings) {
  if (settings.baud == 0) return std::unexpected(errno_error(EINVAL));
  const auto speed = speed_code(settings.baud);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD | size_flag(settings.data_bits);
  if (settings.parity != Parity::None) tio.c_cflag |= PARENB;
  if (settings.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (settings.stop_bits == StopBits::Two) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (speed && (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)) {
    return std::unexpected(errno_error(errno));
  }
  return {};
}

LineSettings line_settings_from(const termios& tio) {
  LineSettings out;
  out.baud = speed_baud(::cfgetospeed(&tio)).value_or(0);
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      out.data_bits = 5;
      break;
    case CS6:
      out.data_bits = 6;
      break;
    case CS7:
      out.data_bits = 7;
      break;
    default:
      out.data_bits = 8;
  }
  out.parity = (tio.c_cflag & PARENB) == 0   ? Parity::None
               : (tio.c_cflag & PARODD) != 0 ? Parity::Odd
                                             : Parity::Even;
  out.stop_bits = (tio.c_cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
  return out;
}

std::expected<LineSettings, Error> line_settings_of(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(errno_error(errno));
  LineSettings out = line_settings_from(tio);
  // The number the driver holds, which also covers rates without a B-constant.
  if (const auto speed = detail::speed_of(fd)) out.baud = *speed;
  return out;
}

std::expected<std::vector<PortInfo>, Error> list_ports() {
  sp_port** ports = nullptr;
  const sp_return listed = sp_list_ports(&ports);
  if (listed != SP_OK) return std::unexpected(library_error(listed));
  std::vector<PortInfo> out;
  for (sp_port** p = ports; *p != nullptr; ++p) {
    PortInfo info;
    info.name = sp_get_port_name(*p);
    switch (sp_get_port_transport(*p)) {
      case SP_TRANSPORT_NATIVE:
        info.transport = Transport::Native;
        break;
      case SP_TRANSPORT_USB:
        info.transport = Transport::Usb;
        break;
      case SP_TRANSPORT_BLUETOOTH:
        info.transport = Transport::Bluetooth;
        break;
    }
    if (info.transport == Transport::Usb) {
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.vendor_id = static_cast<std::uint16_t>(vid);
        info.product_id = static_cast<std::uint16_t>(pid);
      }
      info.manufacturer = library_text(sp_get_port_usb_manufacturer(*p));
      info.product = library_text(sp_get_port_usb_product(*p));
      info.serial_number = library_text(sp_get_port_usb_serial(*p));
    }
    out.push_back(std::move(info));
  }
  sp_free_port_list(ports);
  return out;
}

}  // namespace hub::platform::serial
