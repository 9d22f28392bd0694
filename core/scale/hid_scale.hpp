#pragma once
// USB scales of the HID point-of-sale scale page (0x8D): discovery, opening by device id,
// report reads and the report layout.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/platform/hid.hpp"
#include "core/scale/device_error.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::scale {

inline constexpr std::uint16_t kHidScaleUsagePage = 0x8D;
inline constexpr std::size_t kHidReportBytes = 64;
inline constexpr std::chrono::milliseconds kHidReadTimeout{1000};

// "scale:" + trimmed serial number, else "scale:vvvv:pppp" (lower-case hex).
std::string hid_scale_device_id(const platform::hid::DeviceInfo& info);
// "manufacturer product", the one present, else "USB 电子秤".
std::string hid_scale_name(const platform::hid::DeviceInfo& info);

// The HID scales attached to `hid` now, logged; never fails (a library failure gives none).
std::vector<DiscoveredScale> discover_hid_scales(platform::hid::Backend& hid);

// The first enumerated scale whose id is `device_id`, opened: UsbInit, NotFound or NoResponse.
[[nodiscard]] std::expected<std::unique_ptr<platform::hid::Device>, HidScaleError> open_hid_scale(
    platform::hid::Backend& hid, const std::string& device_id);

// One input report (1 to 64 bytes) within 1 s; Timeout when none came, ReadFailed otherwise.
[[nodiscard]] std::expected<platform::hid::Bytes, HidScaleError> read_hid_report(
    platform::hid::Device& device);
// The same without a time limit: waits until a report comes or `wake_fd` is readable (then the
// Timeout kind, so the caller looks at its stop flag).
[[nodiscard]] std::expected<platform::hid::Bytes, HidScaleError> read_hid_report(
    platform::hid::Device& device, int wake_fd);

// The reading a report holds: ShortData, BadExponent, UnknownUnit or UnknownStatus otherwise.
std::expected<ScaleReading, HidScaleError> parse_hid_report(std::span<const std::uint8_t> report);

// Open, one read, parse; the first error is returned and the device closed at the end.
[[nodiscard]] std::expected<ScaleReading, HidScaleError> read_hid_scale_once(
    platform::hid::Backend& hid, const std::string& device_id);

}  // namespace hub::scale
