// Temporary until the HID layer lands.
#include "core/scale/hid_scale.hpp"
namespace hub::scale {
std::expected<std::unique_ptr<platform::hid::Device>, HidScaleError> open_hid_scale(
    const std::string&) {
  return std::unexpected(HidScaleError{HidScaleError::Kind::NotFound, {}, 0, 0});
}
std::expected<platform::hid::Bytes, HidScaleError> read_hid_report(platform::hid::Device&) {
  return std::unexpected(HidScaleError::read_failed("x"));
}
std::expected<ScaleReading, HidScaleError> parse_hid_report(std::span<const std::uint8_t>) {
  return std::unexpected(HidScaleError::read_failed("x"));
}
}  // namespace hub::scale
