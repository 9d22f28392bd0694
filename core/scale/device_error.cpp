#include "core/scale/device_error.hpp"

#include <fmt/format.h>

#include "core/platform/serial.hpp"
#include "core/scale/frame.hpp"

namespace hub::scale {

std::string HidScaleError::display_text() const {
  switch (kind) {
    case Kind::UsbInit:
      return fmt::format("USB 设备访问初始化失败（{}），请重启 Hub 再试", text);
    case Kind::NotFound:
      return "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索";
    case Kind::NoResponse:
      return fmt::format("电子秤无响应（可能已拔出或被其他程序占用：{}），请重新插拔后点重新搜索",
                         text);
    case Kind::ReadFailed:
    case Kind::Timeout:
      return fmt::format("读取电子秤数据失败（{}），请确认秤已开机并放在平稳台面，再点重新读取",
                         text);
    case Kind::WriteFailed:
      return fmt::format("向秤发送请求失败：{}", text);
    case Kind::ShortData:
      return fmt::format(
          "电子秤返回的数据异常（仅 {} 字节），请重新读取；若反复出现请联系厂商确认型号兼容性",
          number);
    case Kind::UnknownUnit:
      return fmt::format("电子秤报告的单位代码无法识别（{}），该型号可能不受支持，请联系技术支持",
                         number);
    case Kind::UnknownStatus:
      return fmt::format("电子秤报告的状态代码无法识别（{}），请重新读取；若反复出现请联系技术支持",
                         number);
    case Kind::BadExponent:
      return fmt::format("电子秤返回的数值指数异常（10^{}），请重新读取；若反复出现请联系技术支持",
                         number);
  }
  return text;
}

bool serial_open_busy(const HidScaleError& error) {
  if (error.kind != HidScaleError::Kind::NoResponse) return false;
  if (error.os_error != 0) return platform::serial::is_busy_error(error.os_error);
  const std::string lower = ascii_lower(error.text);
  return lower.find("busy") != std::string::npos || lower.find("denied") != std::string::npos ||
         lower.find("permission") != std::string::npos;
}

}  // namespace hub::scale
