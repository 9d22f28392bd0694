#include "core/scale/serial_scale.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/log.hpp"
#include "core/scale/frame.hpp"

namespace hub::scale {
namespace serial = platform::serial;
namespace {

constexpr std::string_view kLogTarget = "scale_serial";

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_text(*text)) : std::string();
}

}  // namespace

serial::LineSettings serial_line_settings(const ScaleSettings& settings) {
  serial::LineSettings line;
  line.baud = settings.baud;
  line.data_bits = settings.data_bits >= 5 && settings.data_bits <= 7 ? settings.data_bits : 8;
  line.parity = settings.parity == "odd"    ? serial::Parity::Odd
                : settings.parity == "even" ? serial::Parity::Even
                                            : serial::Parity::None;
  line.stop_bits = settings.stop_bits == 2 ? serial::StopBits::Two : serial::StopBits::One;
  return line;
}

std::expected<serial::Port, HidScaleError> open_serial_scale(const std::string& port_name,
                                                             const ScaleSettings& settings) {
  auto port = serial::Port::open(port_name, serial_line_settings(settings));
  if (!port)
    return std::unexpected(HidScaleError::no_response(port.error().text, port.error().code));
  return std::move(*port);
}

std::expected<std::size_t, HidScaleError> read_serial_chunk(serial::Port& port, char* buffer,
                                                            std::size_t max) {
  return read_serial_chunk(port, buffer, max, kSerialTimeout, -1);
}

std::expected<std::size_t, HidScaleError> read_serial_chunk(
    serial::Port& port, char* buffer, std::size_t max,
    std::optional<std::chrono::milliseconds> limit, int wake_fd) {
  if (wake_fd < 0) limit = std::min(limit.value_or(kSerialTimeout), kSerialTimeout);
  auto n = port.read(buffer, max, limit, wake_fd);
  if (!n) return std::unexpected(HidScaleError::read_failed(n.error().text, n.error().code));
  return *n;
}

std::expected<void, HidScaleError> write_serial_request(serial::Port& port,
                                                        std::string_view request) {
  auto written = port.write_all(request, kSerialTimeout);
  if (!written) {
    return std::unexpected(HidScaleError::write_failed(written.error().text, written.error().code));
  }
  return {};
}

DiscoveredScale discovered_serial_scale(const serial::PortInfo& port) {
  DiscoveredScale out;
  const bool usb = port.transport == serial::Transport::Usb;
  const std::string serial_number = usb ? trimmed(port.serial_number) : std::string();
  out.device_id = serial_number.empty() ? fmt::format("scale-ser:{}", port.name)
                                        : fmt::format("scale-ser:{:04x}:{:04x}:{}", port.vendor_id,
                                                      port.product_id, serial_number);
  if (usb) {
    const std::string manufacturer = trimmed(port.manufacturer);
    const std::string product = trimmed(port.product);
    if (!manufacturer.empty() && !product.empty()) {
      out.name = fmt::format("{} {}", manufacturer, product);
    } else if (!manufacturer.empty() || !product.empty()) {
      out.name = manufacturer.empty() ? product : manufacturer;
    } else {
      out.name = fmt::format("USB 串口秤（{}）", port.name);
    }
  } else {
    out.name = fmt::format("串口秤（{}）", port.name);
  }
  out.connection = "serial";
  out.address = port.name;
  out.state = "ready";
  out.family = "serial";
  return out;
}

std::vector<DiscoveredScale> discovered_serial_scales(
    const std::expected<std::vector<serial::PortInfo>, serial::Error>& listed) {
  auto& logger = log::get(kLogTarget);
  if (!listed) {
    logger.error("串口枚举失败，串口秤发现中止: {}", listed.error().text);
    return {};
  }
  std::vector<DiscoveredScale> out;
  out.reserve(listed->size());
  for (const auto& port : *listed) {
    out.push_back(discovered_serial_scale(port));
    logger.info("发现串口: {} ({})", out.back().name, out.back().device_id);
  }
  return out;
}

std::vector<DiscoveredScale> discover_serial_scales() {
  return discovered_serial_scales(serial::list_ports());
}

}  // namespace hub::scale
