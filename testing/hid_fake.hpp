#pragma once
// A scripted HID bus for tests: devices with their enumeration records, scripted failures of
// enumeration and of opening by path, and per device a queue of reports and library errors
// that reads take from, with the number of reads and of open handles to look at.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/hid.hpp"
#include "core/platform/scoped_backend.hpp"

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

  // What the next reads of device `index` return, in order; a read with nothing queued waits
  // up to its limit and returns no bytes. A report longer than the read's maximum is cut.
  void push_report(std::size_t index, Bytes report);
  void push_error(std::size_t index, std::string error);

  // Reads made on device `index` (each counted when it starts).
  std::size_t reads(std::size_t index) const;
  // Blocks until `count` reads have started on device `index`, or `limit` passes; false then.
  bool wait_reads(std::size_t index, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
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

// Installs a backend for its lifetime and puts the previous one back after.
using ScopedBackend = ScopedBackendOf<Backend, backend, set_backend>;

}  // namespace hub::platform::hid
