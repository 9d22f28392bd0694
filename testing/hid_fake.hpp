#pragma once
// A scripted HID bus for tests: devices with their enumeration records, scripted failures of
// enumeration and of opening by path, opens held until the test lets them go, and per device a
// queue of reports and library errors that reads take from, with the number of reads and of
// open handles to look at.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/hid.hpp"
#include "testing/hang_limit.hpp"

namespace hub::platform::hid {

// Thread-safe: a test may feed a device while another thread reads it.
class FakeBackend final : public Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;

  // Appends a device to the enumeration order; returns its index.
  std::size_t add_device(DeviceInfo info);
  // Enumeration fails with `error` from now on; none makes it succeed again.
  void fail_enumeration(std::optional<std::string> error);
  // Opening `path` fails with `error` from now on; none makes it open again.
  void fail_open(const std::string& path, std::optional<std::string> error);
  // Opens of `path` wait from now on until release_opens(path), as a device that is slow to
  // answer; they then go on as scripted (a failure set meanwhile applies).
  void hold_opens(const std::string& path);
  // Lets the held opens of `path` go on, and later ones open at once.
  void release_opens(const std::string& path);
  // Blocks until `count` opens of `path` wait in a hold, or `limit` passes; false then.
  bool wait_held_opens(const std::string& path, std::size_t count,
                       std::chrono::milliseconds limit = hub::testing::kHangLimit) const;

  // What the next reads of device `index` return, in order; a read with nothing queued waits
  // up to its limit and returns no bytes. A report longer than the read's maximum is cut.
  void push_report(std::size_t index, Bytes report);
  void push_error(std::size_t index, std::string error);

  // Reads made on device `index` (each counted when it starts).
  std::size_t reads(std::size_t index) const;
  // Blocks until `count` reads have started on device `index`, or `limit` passes; false then.
  bool wait_reads(std::size_t index, std::size_t count,
                  std::chrono::milliseconds limit = hub::testing::kHangLimit) const;
  // Successful opens of device `index`, and its handles not yet destroyed.
  std::size_t opens(std::size_t index) const;
  std::size_t open_handles(std::size_t index) const;

  std::expected<std::vector<DeviceInfo>, Error> enumerate() override;
  // The first device whose path is `path`.
  std::expected<std::unique_ptr<Device>, Error> open(const std::string& path) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hub::platform::hid
