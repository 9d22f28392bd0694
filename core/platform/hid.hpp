#pragma once
// HID device access: enumeration with usage page and strings, opening by path and input
// report reads with a time-out. Callers are handed the backend they use: the hidapi (hidraw)
// one in the hub, a scripted one in tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::platform::hid {

using Bytes = std::vector<std::uint8_t>;

// A failed operation, with the library's text.
struct Error {
  std::string text;
};

// What enumeration tells of one HID interface; a string the library did not deliver is none.
struct DeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An opened device; destroying it closes it. One thread at a time.
class Device {
 public:
  virtual ~Device() = default;
  // Blocking: one input report of at most `max` bytes, waiting at most `limit`; an empty
  // result when nothing arrived in time.
  virtual std::expected<Bytes, Error> read(std::size_t max, std::chrono::milliseconds limit) = 0;
  // Blocking: one input report, waiting for as long as the device stays silent; an empty
  // result as soon as `wake_fd` is readable.
  virtual std::expected<Bytes, Error> read_until(std::size_t max, int wake_fd) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every HID interface in the library's order; starts the library on first use.
  virtual std::expected<std::vector<DeviceInfo>, Error> enumerate() = 0;
  virtual std::expected<std::unique_ptr<Device>, Error> open(const std::string& path) = 0;
};

// One report from an open hidraw node `fd` (non-blocking), as hidapi reads it: waits at most
// `limit` (none: without end) and ends empty when nothing came or `wake_fd` (-1: none) is
// readable. A node that went away reads as an error.
std::expected<Bytes, Error> read_hidraw(int fd, std::size_t max,
                                        std::optional<std::chrono::milliseconds> limit,
                                        int wake_fd);

// The hidapi backend, one per process; the library is started at its first use.
std::shared_ptr<Backend> hidapi_backend();

// The UTF-8 form of a library string (UTF-32 wchar_t); values that are no Unicode scalar
// become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

}  // namespace hub::platform::hid
