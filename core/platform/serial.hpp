#pragma once
// Serial ports: raw-mode termios I/O on a device path and the machine's port list with USB
// adapter details (libserialport). Errors carry errno so callers never parse message texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct termios;

namespace hub::platform::serial {

enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };

// Line settings applied at open; flow control is always off.
struct LineSettings {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;  // 5 to 8
  Parity parity = Parity::None;
  StopBits stop_bits = StopBits::One;
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// A failed call: errno (0 when the failure has none) and its English description.
struct Error {
  int code = 0;
  std::string text;
};

// The errno's description, the same in every locale.
std::string error_text(int code);

// An open failure that means another program (or missing rights) holds the port.
bool is_busy_error(int code);

// An open port; destroying it closes the device.
class Port {
 public:
  Port() = default;
  Port(Port&& other) noexcept;
  Port& operator=(Port&& other) noexcept;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();

  // Opens `path` exclusively, in raw mode with `settings`; nothing is written. Any rate the
  // driver takes opens; one it refuses fails with a text that names the rate.
  static std::expected<Port, Error> open(const std::string& path, const LineSettings& settings);

  // One read of up to `max` bytes into `buffer`; 0 when nothing arrived within `limit`.
  std::expected<std::size_t, Error> read(char* buffer, std::size_t max,
                                         std::chrono::milliseconds limit);
  // The same, also ending with 0 as soon as `wake_fd` is readable; without a limit it waits for
  // bytes or the wake alone.
  std::expected<std::size_t, Error> read(char* buffer, std::size_t max,
                                         std::optional<std::chrono::milliseconds> limit,
                                         int wake_fd);
  // Writes every byte, waiting at most `limit` each time the device cannot take more.
  std::expected<void, Error> write_all(std::string_view bytes, std::chrono::milliseconds limit);

  void close();
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

 private:
  explicit Port(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Sets raw mode and `settings` on `tio`, flow control off. A rate without a B-constant leaves
// the speed as it was (the open sets it by number on the device); baud 0 is EINVAL.
std::expected<void, Error> apply_line_settings(termios& tio, const LineSettings& settings);

// The line settings `tio` describes (baud 0 when it is none of the known rates).
LineSettings line_settings_from(const termios& tio);

// The line settings currently in force on an open terminal.
std::expected<LineSettings, Error> line_settings_of(int fd);

enum class Transport { Native, Usb, Bluetooth, Unknown };

// One port of the machine as enumeration reports it; a missing string is none.
struct PortInfo {
  std::string name;
  Transport transport = Transport::Unknown;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// Every serial port of the machine, in the library's order.
std::expected<std::vector<PortInfo>, Error> list_ports();

}  // namespace hub::platform::serial
