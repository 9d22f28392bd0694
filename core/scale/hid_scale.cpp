#include "core/scale/hid_scale.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "core/base/log.hpp"
#include "core/scale/frame.hpp"

namespace hub::scale {
namespace hid = platform::hid;
namespace {

constexpr std::string_view kLogTarget = "scale";
constexpr std::string_view kIdPrefix = "scale:";
constexpr std::size_t kMinReportBytes = 6;
constexpr std::uint8_t kStableStatus = 4;
constexpr int kMaxExponent = 6;

struct Unit {
  std::string_view text;
  double (*to_grams)(double);
};

std::optional<Unit> unit_of(std::uint8_t code) {
  switch (code) {
    case 2:
      return Unit{"mg", [](double v) { return v / 1000.0; }};
    case 3:
      return Unit{"g", [](double v) { return v; }};
    case 4:
      return Unit{"kg", [](double v) { return v * 1000.0; }};
    case 11:
      return Unit{"oz", [](double v) { return v * 28.3495; }};
    case 12:
      return Unit{"lb", [](double v) { return v * 453.592; }};
    default:
      return std::nullopt;
  }
}

constexpr std::array<std::string_view, 8> kStatusNames = {"故障", "已置零", "称重中", "稳定",
                                                          "欠载", "超载",   "需校准", "需置零"};

// weight × 10^exponent; a negative exponent divides by an exact power of ten, so 3 and -1
// give 0.3 and not 0.30000000000000004.
double scaled(std::int16_t weight, int exponent) {
  double power = 1.0;
  for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) power *= 10.0;
  return exponent < 0 ? weight / power : weight * power;
}

}  // namespace

std::string hid_scale_device_id(const hid::DeviceInfo& info) {
  const std::string_view serial =
      info.serial_number ? trim_text(*info.serial_number) : std::string_view();
  if (!serial.empty()) return fmt::format("scale:{}", serial);
  return fmt::format("scale:{:04x}:{:04x}", info.vendor_id, info.product_id);
}

std::string hid_scale_name(const hid::DeviceInfo& info) {
  if (info.manufacturer && info.product) {
    return fmt::format("{} {}", *info.manufacturer, *info.product);
  }
  if (info.manufacturer) return *info.manufacturer;
  if (info.product) return *info.product;
  return "USB 电子秤";
}

std::vector<DiscoveredScale> discover_hid_scales(hid::Backend& hid) {
  auto& logger = log::get(kLogTarget);
  const auto listed = hid.enumerate();
  if (!listed) {
    logger.error("HID 初始化失败，秤发现中止: {}", listed.error().text);
    return {};
  }
  std::vector<DiscoveredScale> out;
  for (const auto& info : *listed) {
    if (info.usage_page != kHidScaleUsagePage) continue;
    DiscoveredScale found;
    found.device_id = hid_scale_device_id(info);
    found.name = hid_scale_name(info);
    found.connection = "usb";
    found.address = found.device_id.substr(kIdPrefix.size());
    found.state = "ready";
    found.family = "hid";
    logger.info("发现电子秤: {} ({})", found.name, found.device_id);
    out.push_back(std::move(found));
  }
  return out;
}

std::expected<std::unique_ptr<hid::Device>, HidScaleError> open_hid_scale(
    hid::Backend& hid, const std::string& device_id) {
  const auto listed = hid.enumerate();
  if (!listed) return std::unexpected(HidScaleError::usb_init(listed.error().text));
  for (const auto& info : *listed) {
    if (info.usage_page != kHidScaleUsagePage || hid_scale_device_id(info) != device_id) continue;
    auto device = hid.open(info.path);
    if (!device) return std::unexpected(HidScaleError::no_response(device.error().text));
    return std::move(*device);
  }
  return std::unexpected(HidScaleError::not_found());
}

namespace {

std::expected<hid::Bytes, HidScaleError> report_read(std::expected<hid::Bytes, hid::Error> report) {
  if (!report) return std::unexpected(HidScaleError::read_failed(report.error().text));
  if (report->empty()) return std::unexpected(HidScaleError::timeout());
  return std::move(*report);
}

}  // namespace

std::expected<hid::Bytes, HidScaleError> read_hid_report(hid::Device& device) {
  return report_read(device.read(kHidReportBytes, kHidReadTimeout));
}

std::expected<hid::Bytes, HidScaleError> read_hid_report(hid::Device& device, int wake_fd) {
  return report_read(device.read_until(kHidReportBytes, wake_fd));
}

std::expected<ScaleReading, HidScaleError> parse_hid_report(std::span<const std::uint8_t> report) {
  if (report.size() > kMinReportBytes && (report[0] == 0 || report[0] > kStatusNames.size())) {
    report = report.subspan(1);
  }
  if (report.size() < kMinReportBytes) {
    return std::unexpected(HidScaleError::short_data(report.size()));
  }
  const std::uint8_t status = report[0];
  const std::uint8_t unit_code = report[1];
  const auto weight = static_cast<std::int16_t>(report[2] | (report[3] << 8));
  const auto exponent = static_cast<std::int8_t>(report[4]);
  if (exponent < -kMaxExponent || exponent > kMaxExponent) {
    return std::unexpected(HidScaleError::bad_exponent(exponent));
  }
  const double value = scaled(weight, exponent);
  const auto unit = unit_of(unit_code);
  if (!unit) return std::unexpected(HidScaleError::unknown_unit(unit_code));
  const double grams = unit->to_grams(value);
  if (status < 1 || status > kStatusNames.size()) {
    return std::unexpected(HidScaleError::unknown_status(status));
  }
  log::get(kLogTarget)
      .info("秤读数: {} {} = {:.2f} g，状态={}（{}）", value, unit->text, grams, status,
            kStatusNames[status - 1]);
  return ScaleReading{grams, std::string(unit->text), status == kStableStatus};
}

std::expected<ScaleReading, HidScaleError> read_hid_scale_once(hid::Backend& hid,
                                                               const std::string& device_id) {
  auto device = open_hid_scale(hid, device_id);
  if (!device) return std::unexpected(std::move(device.error()));
  auto report = read_hid_report(**device);
  if (!report) return std::unexpected(std::move(report.error()));
  return parse_hid_report(*report);
}

}  // namespace hub::scale
