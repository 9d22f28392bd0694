#pragma once
// The one error of the printing layer: a kind with a stable machine code and, for every kind
// but Timeout, the complete user message made where the error was raised.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace hub::print {

// In code-table order.
enum class PrintErrorKind : std::uint8_t {
  Offline,
  WinUsbDriverRequired,
  UsbFailed,
  Io,
  Timeout,
  BadAddress,
  DocTooLarge,
  DocKindMismatch,
  DocInvalidPdf,
  DocEngineMissing,
  DocFailed,
  PaperTooSmall,
};

inline constexpr std::size_t kPrintErrorKindCount = 12;

// The kind's name as written in debug texts ("Offline", "WinUsbDriverRequired", ...).
std::string_view print_error_kind_name(PrintErrorKind kind);

class [[nodiscard]] PrintError {
 public:
  using Kind = PrintErrorKind;

  // Any kind with its user message; a Timeout keeps no message (its text is fixed).
  PrintError(Kind kind, std::string message);

  static PrintError offline(std::string m) { return {Kind::Offline, std::move(m)}; }
  static PrintError winusb_driver_required(std::string m) {
    return {Kind::WinUsbDriverRequired, std::move(m)};
  }
  static PrintError usb_failed(std::string m) { return {Kind::UsbFailed, std::move(m)}; }
  static PrintError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static PrintError timeout() { return {Kind::Timeout, {}}; }
  static PrintError bad_address(std::string m) { return {Kind::BadAddress, std::move(m)}; }
  static PrintError doc_too_large(std::string m) { return {Kind::DocTooLarge, std::move(m)}; }
  static PrintError doc_kind_mismatch(std::string m) {
    return {Kind::DocKindMismatch, std::move(m)};
  }
  static PrintError doc_invalid_pdf(std::string m) { return {Kind::DocInvalidPdf, std::move(m)}; }
  static PrintError doc_engine_missing(std::string m) {
    return {Kind::DocEngineMissing, std::move(m)};
  }
  static PrintError doc_failed(std::string m) { return {Kind::DocFailed, std::move(m)}; }
  static PrintError paper_too_small(std::string m) { return {Kind::PaperTooSmall, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The upper-case machine code; several kinds share PRINT_FAILED.
  std::string_view code() const;
  // The message as raised; empty for Timeout.
  const std::string& payload() const { return payload_; }

  friend bool operator==(const PrintError&, const PrintError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

// The user text: the fixed time-out text for Timeout, else the payload unchanged.
std::string print_error_message(const PrintError& err);

// For log lines: "Timeout", or the kind name and the payload as a double-quoted string in
// parentheses: Io("a \"b\"\n"). Quotes and backslashes get a backslash; line feed, carriage
// return, tab and NUL are written \n \r \t \0, other control characters (C0, DEL, C1) \u{hex}.
std::string print_error_debug(const PrintError& err);

// WinUsbDriverRequired whose message carries the display text of the open or claim error.
PrintError winusb_required_error(std::string_view cause_text);

inline std::ostream& operator<<(std::ostream& os, const PrintError& err) {
  return os << print_error_debug(err);
}

}  // namespace hub::print
