/*
 * Finds the USB device that a printer entry describes and returns it opened, claimed and ready for
 * bulk transfers. The search runs in a fixed order: enumerate, match by serial, ids or name, open,
 * choose endpoints from the configuration descriptors, then claim the interface of the OUT
 * endpoint. Each step needs the result of the one before, and a failure returns at once with the
 * handles released by their owners. The resulting link owns the device handle and forwards
 * transfers to it.
 */
#include "core/print/usb_printer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "core/base/api_base.hpp"
#include "core/base/log.hpp"
#include "core/platform/usb.hpp"
#include "core/print/net_transport.hpp"
#include "core/print/print_texts.hpp"

namespace hub::print {
namespace {

namespace usb = platform::usb;

// The top bit of an endpoint address gives the direction: 0x81 is IN, 0x02 is OUT.
constexpr std::uint8_t kEndpointDirectionIn = 0x80;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kTransferTypeBulk = 0x02;
constexpr std::size_t kEndpointDescriptorSize = 7;
constexpr std::uint8_t kDescriptorTypeEndpoint = 5;

std::string_view mode_text(UsbMatchMode mode) {
  switch (mode) {
    case UsbMatchMode::Serial:
      return "serial";
    case UsbMatchMode::VidPid:
      return "vid:pid";
    case UsbMatchMode::ZebraNameFallback:
      return "zebra_name_fallback";
  }
  return "";
}

// One side of "vid:pid": any number of leading "0x", then one optional "+", then hexadecimal
// digits of either case that fit in 16 bits.
std::optional<std::uint16_t> parse_id(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // from_chars takes neither a "0x" prefix nor a plus sign, so both are removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  // The whole text must be used up: "12g4" stops at the "g" and is refused, and "12345" is refused
  // because it does not fit in 16 bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first colon; a second one stays in the product half and makes it unparsable. The
// ids are compared as numbers, so "a5f:0x1c" matches vendor 0x0A5F and product 0x001C.
bool matches_ids(const usb::DeviceInfo& device, std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  const auto vid = parse_id(address.substr(0, colon));
  const auto pid = parse_id(address.substr(colon + 1));
  return vid && pid && *vid == device.vendor_id && *pid == device.product_id;
}

// Changes only A to Z, independent of the locale; the bytes of non-ASCII characters stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Ranks the tests for a single device, strictest first. The serial must equal the address exactly,
// including case. The name test ignores the address and looks for the entry's name inside the
// product text, so "printer x2" is found in "Label Printer X2".
std::optional<UsbMatchMode> match(const usb::DeviceInfo& device, std::string_view address,
                                  std::string_view name) {
  if (device.serial_number && *device.serial_number == address) return UsbMatchMode::Serial;
  if (matches_ids(device, address)) return UsbMatchMode::VidPid;
  if (device.vendor_id == kZebraUsbVendorId && device.product &&
      ascii_lower(*device.product).find(ascii_lower(name)) != std::string::npos) {
    return UsbMatchMode::ZebraNameFallback;
  }
  return std::nullopt;
}

// out and interface_number are set together, so one is present exactly when the other is.
struct EndpointChoice {
  std::optional<std::uint8_t> interface_number;  // of the OUT endpoint
  std::optional<std::uint8_t> out;
  std::optional<std::uint8_t> in;
};

// The first bulk OUT endpoint (and its interface) and the first bulk IN endpoint anywhere,
// configurations in order, interfaces by ascending number, settings and endpoints as found.
EndpointChoice choose_endpoints(const std::vector<usb::Bytes>& configs) {
  EndpointChoice choice;
  for (const auto& raw : configs) {
    auto settings = usb::parse_config_descriptor(raw);
    // The sort must be stable so that settings of the same interface keep their descriptor order.
    // It covers one configuration at a time; later configurations only fill what is still unset.
    std::stable_sort(settings.begin(), settings.end(), [](const auto& a, const auto& b) {
      return a.interface_number < b.interface_number;
    });
    for (const auto& setting : settings) {
      for (const auto& ep : setting.endpoints) {
        // The length test must come first, since bytes 1 to 3 are read right after it.
        if (ep.size() < kEndpointDescriptorSize || ep[1] != kDescriptorTypeEndpoint) continue;
        if ((ep[3] & kTransferTypeMask) != kTransferTypeBulk) continue;
        const std::uint8_t address = ep[2];
        if ((address & kEndpointDirectionIn) != 0) {
          if (!choice.in) choice.in = address;
        } else if (!choice.out) {
          choice.out = address;
          choice.interface_number = setting.interface_number;
        }
      }
    }
  }
  return choice;
}

// The view points into the device's own data, so it must not outlive the device.
std::string_view serial_text(const usb::DeviceInfo& device) {
  return device.serial_number ? std::string_view(*device.serial_number) : "<无序列号>";
}

std::string endpoint_text(std::optional<std::uint8_t> ep) {
  return ep ? fmt::format("0x{:02X}", *ep) : std::string("<无>");
}

std::string interface_text(std::optional<std::uint8_t> number) {
  return number ? fmt::format("Some({})", *number) : std::string("None");
}

}  // namespace

// The interface must already be claimed by the caller; the constructor only stores what it is
// given.
UsbPrinterLink::UsbPrinterLink(std::unique_ptr<platform::usb::DeviceHandle> device,
                               std::uint8_t out_endpoint, std::optional<std::uint8_t> in_endpoint)
    : device_(std::move(device)), out_endpoint_(out_endpoint), in_endpoint_(in_endpoint) {}
UsbPrinterLink::~UsbPrinterLink() = default;
UsbPrinterLink::UsbPrinterLink(UsbPrinterLink&&) noexcept = default;
UsbPrinterLink& UsbPrinterLink::operator=(UsbPrinterLink&&) noexcept = default;

std::expected<void, UsbPrinterLink::TransferError> UsbPrinterLink::bulk_out(
    const std::string& data, std::chrono::milliseconds limit, std::stop_token stop) {
  // device_ is null once the link has been moved from, and this turns such a call into an error
  // instead of a null dereference.
  if (!device_) return std::unexpected(TransferError{TransferError::Kind::Failed, "link released"});
  return device_->bulk_out(out_endpoint_, data, limit, std::move(stop));
}

std::expected<std::string, UsbPrinterLink::TransferError> UsbPrinterLink::bulk_in(
    std::size_t length, std::chrono::milliseconds limit, std::stop_token stop) {
  if (!device_) return std::unexpected(TransferError{TransferError::Kind::Failed, "link released"});
  // A printer without a bulk IN endpoint can still be opened and written to; the lack of one shows
  // only here, when a read is tried.
  if (!in_endpoint_) {
    return std::unexpected(
        TransferError{TransferError::Kind::Failed, std::string(kNoBulkInEndpoint)});
  }
  return device_->bulk_in(*in_endpoint_, length, limit, std::move(stop));
}

std::expected<UsbPrinterLink, PrintError> find_usb_printer(const base::PrinterEntry& printer,
                                                           usb::Backend& bus) {
  const std::string tag = printer_log_tag(printer);
  auto devices = bus.enumerate();
  if (!devices) {
    return std::unexpected(
        PrintError::usb_failed(fmt::format(kUsbEnumFailed, devices.error().text)));
  }
  const std::string_view address = base::trim_white_space(printer.address);
  log::diag_logf("{} usb 枚举完成，共 {} 台设备，按 address={} 匹配", tag, devices->size(),
                 address);

  // The first device that matches in any way ends the search, so enumeration order decides between
  // several candidates.
  std::unique_ptr<usb::Device> found;
  UsbMatchMode mode{};
  for (auto& device : *devices) {
    if (auto m = match(device->info(), address, printer.name)) {
      mode = *m;
      found = std::move(device);
      break;
    }
  }
  // The match was moved into found beforehand, so clearing the list does not destroy it.
  devices->clear();  // the others are let go before the open
  if (!found) {
    log::diag_logf("{} usb 枚举未命中: address={}，无匹配设备", tag, address);
    return std::unexpected(PrintError::offline(fmt::format(kUsbNotFound, printer.name)));
  }
  // The reference stays valid because found lives until the function returns.
  const usb::DeviceInfo& info = found->info();
  log::diag_log(
      fmt::format("{} usb 枚举命中（匹配方式={}）: vid={:04X} pid={:04X} serial={} address={}", tag,
                  mode_text(mode), info.vendor_id, info.product_id, serial_text(info), address));

  log::diag_logf("{} usb open 开始: vid={:04X} pid={:04X} serial={}", tag, info.vendor_id,
                 info.product_id, serial_text(info));
  // Open and claim failures are both reported through winusb_required_error with the USB layer's
  // text.
  auto handle = found->open();
  if (!handle) {
    log::diag_logf("{} usb open 失败: {}", tag, handle.error().text);
    return std::unexpected(winusb_required_error(handle.error().text));
  }
  log::diag_logf("{} usb open 成功", tag);

  const EndpointChoice choice = choose_endpoints((*handle)->config_descriptors());
  log::diag_logf("{} usb 端点选择: 接口={} OUT={} IN={}", tag,
                 interface_text(choice.interface_number), endpoint_text(choice.out),
                 endpoint_text(choice.in));
  // Only the OUT endpoint is required. Returning here destroys the handle before anything was
  // claimed.
  if (!choice.out) {
    return std::unexpected(PrintError::usb_failed(std::string(kNoBulkOutEndpoint)));
  }

  // Safe to dereference, because choose_endpoints sets the interface together with the OUT
  // endpoint checked above.
  const std::uint8_t number = *choice.interface_number;
  log::diag_logf("{} usb claim 接口 {} 开始", tag, number);
  if (auto claimed = (*handle)->claim_interface(number); !claimed) {
    log::diag_logf("{} usb claim 接口 {} 失败: {}", tag, number, claimed.error().text);
    return std::unexpected(winusb_required_error(claimed.error().text));
  }
  log::diag_logf("{} usb claim 接口 {} 成功", tag, number);
  // Ownership of the handle passes to the link only after the claim succeeded.
  return UsbPrinterLink(std::move(*handle), *choice.out, choice.in);
}

}  // namespace hub::print
