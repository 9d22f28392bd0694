#pragma once
// Serial scales: opening a port with a scale's line settings, reading chunks for the reader
// thread, and listing the machine's ports as scale candidates.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/serial.hpp"
#include "core/scale/device_error.hpp"
#include "core/scale/presets.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::scale {

// The read and write time-out of an open serial scale.
inline constexpr std::chrono::milliseconds kSerialTimeout{200};

// The line settings a scale's settings give (unknown values fall back to 8 data bits, no
// parity, one stop bit).
platform::serial::LineSettings serial_line_settings(const ScaleSettings& settings);

// Opens the port once, writing nothing; a failure is NoResponse with the system's text.
std::expected<platform::serial::Port, HidScaleError> open_serial_scale(
    const std::string& port_name, const ScaleSettings& settings);

// One read of up to `max` bytes; 0 when the time-out passes, ReadFailed on other failures.
std::expected<std::size_t, HidScaleError> read_serial_chunk(platform::serial::Port& port,
                                                            char* buffer, std::size_t max);
// The reader thread's read: it waits for bytes until `wake_fd` is readable or `limit` passes
// (no limit: bytes or the wake alone), then 0. Without a wake descriptor the time-out is
// kSerialTimeout at most, so a stop is still seen.
std::expected<std::size_t, HidScaleError> read_serial_chunk(
    platform::serial::Port& port, char* buffer, std::size_t max,
    std::optional<std::chrono::milliseconds> limit, int wake_fd);

// Sends a polling preset's request whole; WriteFailed with the system's text otherwise.
[[nodiscard]] std::expected<void, HidScaleError> write_serial_request(platform::serial::Port& port,
                                                                      std::string_view request);

// The discovery record of one port: its device id, name and address.
DiscoveredScale discovered_serial_scale(const platform::serial::PortInfo& port);

// The records of an enumeration's result, logged; a failed enumeration gives none.
std::vector<DiscoveredScale> discovered_serial_scales(
    const std::expected<std::vector<platform::serial::PortInfo>, platform::serial::Error>& listed);

// Every serial port of the machine as a scale candidate; never fails.
std::vector<DiscoveredScale> discover_serial_scales();

}  // namespace hub::scale
