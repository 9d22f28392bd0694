#pragma once
// A scripted USB bus for tests: devices with ids, strings and raw descriptors, scripted
// failures of open, claim and transfers, a transfer that stalls until it is cancelled, and a
// record of the bytes written and of what happened to each device.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/usb.hpp"

namespace hub::platform::usb {

struct FakeDeviceSetup {
  DeviceInfo info;
  std::vector<Bytes> configs;  // raw configuration descriptors
  std::optional<std::string> open_error;
  std::optional<std::string> claim_error;
};

// The outcome of one transfer.
struct FakeTransfer {
  enum class Kind { Complete, Fail, Stall } kind = Kind::Complete;
  std::string text;  // Complete: the bytes an IN transfer delivers; Fail: the error text

  static FakeTransfer complete(std::string in_data = {}) {
    return {Kind::Complete, std::move(in_data)};
  }
  static FakeTransfer fail(std::string error) { return {Kind::Fail, std::move(error)}; }
  // Waits until the limit or a stop request cancels it; nothing is written.
  static FakeTransfer stall() { return {Kind::Stall, {}}; }
};

struct FakeWrite {
  std::size_t device = 0;
  std::uint8_t endpoint = 0;
  std::string data;
  friend bool operator==(const FakeWrite&, const FakeWrite&) = default;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;

  // Appends a device to the enumeration order; returns its index.
  std::size_t add_device(FakeDeviceSetup setup);
  // The device's folder name under sysfs (see Device::sysfs_name).
  void set_sysfs_name(std::size_t index, std::string name);
  void fail_enumeration(std::string error);
  // Outcomes of the coming OUT (IN) transfers, taken in order. Unscripted OUT transfers
  // complete; unscripted IN transfers stall, like a device that has nothing to say.
  void script_out(FakeTransfer t);
  void script_in(FakeTransfer t);

  // Bytes of every completed OUT transfer, in order.
  std::vector<FakeWrite> writes() const;
  // "enumerate", "open #0", "claim #0 interface 1", "release #0 interface 1", "close #0",
  // "cancel #0 0x01", in the order they happened.
  std::vector<std::string> events() const;
  std::size_t open_handles() const;
  // Blocks until `count` transfers in all have started to stall.
  void wait_stalled(std::size_t count = 1) const;

  std::expected<std::vector<std::unique_ptr<Device>>, Error> enumerate() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Raw descriptor builders for fake devices.
// An endpoint descriptor: 7 bytes, or `length` bytes when given (short ones test the walk).
Bytes endpoint_descriptor(std::uint8_t address, std::uint8_t attributes, std::uint8_t length = 7);
inline constexpr std::uint8_t kBulk = 0x02;
inline constexpr std::uint8_t kInterrupt = 0x03;

struct FakeInterface {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::vector<Bytes> endpoints;  // from endpoint_descriptor
};
// A configuration descriptor with its interfaces in the order given.
Bytes config_descriptor(const std::vector<FakeInterface>& interfaces);

}  // namespace hub::platform::usb
