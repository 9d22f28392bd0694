#pragma once
// The device error of scale access (HID and serial), with the texts people see.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hub::scale {

// The text of a HID read that got nothing in time, as its display text shows it.
inline constexpr std::string_view kHidReadTimeoutText = "超时：1 秒内没有收到数据";

struct HidScaleError {
  enum class Kind {
    UsbInit,
    NotFound,
    NoResponse,
    ReadFailed,
    Timeout,      // a HID read that got nothing in time
    WriteFailed,  // a request to a serial scale could not be sent
    ShortData,
    UnknownUnit,
    UnknownStatus,
    BadExponent
  };
  Kind kind = Kind::NoResponse;
  std::string text;         // UsbInit, NoResponse, ReadFailed, Timeout, WriteFailed
  std::int64_t number = 0;  // ShortData count, UnknownUnit/UnknownStatus code, BadExponent
  int os_error = 0;         // errno behind a serial failure, 0 when none

  static HidScaleError usb_init(std::string text) { return {Kind::UsbInit, std::move(text)}; }
  static HidScaleError not_found() { return {Kind::NotFound, {}}; }
  static HidScaleError no_response(std::string text, int os_error = 0) {
    return {Kind::NoResponse, std::move(text), 0, os_error};
  }
  static HidScaleError read_failed(std::string text, int os_error = 0) {
    return {Kind::ReadFailed, std::move(text), 0, os_error};
  }
  static HidScaleError timeout() { return {Kind::Timeout, std::string(kHidReadTimeoutText)}; }
  static HidScaleError write_failed(std::string text, int os_error = 0) {
    return {Kind::WriteFailed, std::move(text), 0, os_error};
  }

  static HidScaleError short_data(std::size_t count) {
    return {Kind::ShortData, {}, static_cast<std::int64_t>(count)};
  }
  static HidScaleError unknown_unit(std::uint8_t code) { return {Kind::UnknownUnit, {}, code}; }
  static HidScaleError unknown_status(std::uint8_t code) { return {Kind::UnknownStatus, {}, code}; }
  static HidScaleError bad_exponent(std::int8_t exponent) {
    return {Kind::BadExponent, {}, exponent};
  }

  // What the engine's errors and the reader's warnings show.
  std::string display_text() const;
};

// A serial open failure caused by another holder of the port (or missing rights): decided by
// errno when there is one, else by the words busy, denied or permission in the text.
bool serial_open_busy(const HidScaleError& error);

}  // namespace hub::scale
