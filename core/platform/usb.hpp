#pragma once
// USB device access: enumeration with ids and strings, opening, configuration descriptors,
// claiming an interface and bulk transfers that are really cancelled at their limit or on a
// stop request. Callers are handed their backend: libusb in the hub, a scripted bus in tests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hub::platform::usb {

using Bytes = std::vector<std::uint8_t>;

// What enumeration tells of a device; a string that could not be read is none.
struct DeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> product;
  std::uint8_t device_class = 0;
  // bInterfaceClass of every interface setting of every configuration, in descriptor order.
  std::vector<std::uint8_t> interface_classes;
  std::optional<std::string> manufacturer;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// A failed operation, with the library's display text.
struct Error {
  std::string text;
};

struct TransferError {
  enum class Kind { Failed, TimedOut, Stopped } kind = Kind::Failed;
  std::string text;  // the library's text (Failed)
};

// Why a transfer is not submitted at all: a stop already requested, or a limit of zero or
// less. None when it may go. Every backend starts its transfers with this check.
std::optional<TransferError> refused_before_start(std::chrono::milliseconds limit,
                                                  const std::stop_token& stop);

// An opened device; destroying it releases the claimed interface and closes the device.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // The raw bytes of every configuration descriptor that could be read, in index order.
  virtual std::vector<Bytes> config_descriptors() = 0;
  virtual std::expected<void, Error> claim_interface(std::uint8_t number) = 0;
  // Blocking. At the limit, or once `stop` is requested, the transfer is cancelled and its
  // cancellation completed before this returns. A limit of zero or less submits nothing.
  virtual std::expected<void, TransferError> bulk_out(std::uint8_t endpoint, std::string_view data,
                                                      std::chrono::milliseconds limit,
                                                      std::stop_token stop) = 0;
  // Up to `length` bytes, with the same rules.
  virtual std::expected<std::string, TransferError> bulk_in(std::uint8_t endpoint,
                                                            std::size_t length,
                                                            std::chrono::milliseconds limit,
                                                            std::stop_token stop) = 0;
};

// One enumerated device, kept referenced while this object lives.
class Device {
 public:
  virtual ~Device() = default;
  virtual const DeviceInfo& info() const = 0;
  virtual std::expected<std::unique_ptr<DeviceHandle>, Error> open() = 0;
  // The device's name under /sys/bus/usb/devices ("1-1.4": the bus, then the port path);
  // empty when unknown.
  virtual std::string sysfs_name() const { return {}; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The attached devices in the bus's order.
  virtual std::expected<std::vector<std::unique_ptr<Device>>, Error> enumerate() = 0;
};

// The libusb backend, one per process; its context is made at the first enumeration. Its
// strings come from sysfs: enumeration sends nothing to any device and needs no access rights;
// only the device that is opened is.
std::shared_ptr<Backend> libusb_backend();

// `inner` with each device's missing manufacturer, product and serial taken from the
// `manufacturer`, `product` and `serial` files of its folder under `sysfs_devices` (the
// kernel's copy of the string descriptors). Opening a device goes to `inner`.
std::shared_ptr<Backend> with_sysfs_strings(std::shared_ptr<Backend> inner,
                                            std::filesystem::path sysfs_devices);

// Fills the missing strings of `info` from the folder `name` under `sysfs_devices`; false when
// that folder does not exist.
bool fill_strings_from_sysfs(DeviceInfo& info, std::string_view name,
                             const std::filesystem::path& sysfs_devices);

// Why libusb could not open a device or claim its interface (its error `code`): the library's
// text, and on a refused access or a taken interface the Linux cause, naming the device node
// /dev/bus/usb/<bus>/<address> and the udev rule that gives the user access.
std::string access_failure_text(int code, std::uint8_t bus, std::uint8_t address);

// One alternate setting of an interface and its endpoint descriptors (type 5) as found,
// whatever their length.
struct InterfaceSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::vector<Bytes> endpoints;
};

// The interface settings of a raw configuration descriptor, in descriptor order. Endpoint
// descriptors that follow no interface descriptor are dropped; the walk stops at a descriptor
// that is too short to step over or runs past the end.
std::vector<InterfaceSetting> parse_config_descriptor(std::span<const std::uint8_t> raw);

// The UTF-8 text of a raw string descriptor (UTF-16LE after its two header bytes); none when
// it is not one. Unpaired surrogates become U+FFFD.
std::optional<std::string> string_descriptor_text(std::span<const std::uint8_t> raw);

}  // namespace hub::platform::usb
