#pragma once
// A configured USB label printer opened for one operation: its claimed interface and bulk
// endpoints. Nothing is cached between operations.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/config.hpp"
#include "core/platform/usb.hpp"
#include "core/print/print_error.hpp"

namespace hub::print {

// The only vendor whose printers are also matched by name, and listed without a printer class.
inline constexpr std::uint16_t kZebraUsbVendorId = 0x0A5F;

// What matched the printer's address: "serial", "vid:pid" or "zebra_name_fallback".
enum class UsbMatchMode { Serial, VidPid, ZebraNameFallback };

// The claimed interface of one printer; releasing the link releases the interface.
class UsbPrinterLink {
 public:
  UsbPrinterLink(std::unique_ptr<platform::usb::DeviceHandle> device, std::uint8_t out_endpoint,
                 std::optional<std::uint8_t> in_endpoint);
  ~UsbPrinterLink();
  UsbPrinterLink(UsbPrinterLink&&) noexcept;
  UsbPrinterLink& operator=(UsbPrinterLink&&) noexcept;

  std::uint8_t out_endpoint() const { return out_endpoint_; }
  std::optional<std::uint8_t> in_endpoint() const { return in_endpoint_; }

  using TransferError = platform::usb::TransferError;
  // One bulk OUT transfer of the whole buffer (blocking). At the limit, or as soon as `stop`
  // is requested (a caller's deadline), the transfer is cancelled before this returns, so
  // nothing reaches the printer after the failure is reported. Errors are the USB layer's.
  [[nodiscard]] std::expected<void, TransferError> bulk_out(const std::string& data,
                                                            std::chrono::milliseconds limit,
                                                            std::stop_token stop = {});
  // One bulk IN transfer of up to `length` bytes, with the same rules.
  [[nodiscard]] std::expected<std::string, TransferError> bulk_in(std::size_t length,
                                                                  std::chrono::milliseconds limit,
                                                                  std::stop_token stop = {});

 private:
  std::unique_ptr<platform::usb::DeviceHandle> device_;
  std::uint8_t out_endpoint_;
  std::optional<std::uint8_t> in_endpoint_;
};

// Enumerates `bus`, matches, opens and claims (blocking: run it on the blocking pool).
[[nodiscard]] std::expected<UsbPrinterLink, PrintError> find_usb_printer(
    const base::PrinterEntry& printer, platform::usb::Backend& bus);

}  // namespace hub::print
