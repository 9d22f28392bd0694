#include "core/scale/proto_nci.hpp"

#include <fmt/format.h>

namespace hub::scale {

std::optional<FoundFrame> find_etx_frame(std::string_view buffer) {
  if (buffer.empty()) return std::nullopt;
  const std::size_t etx = buffer.find('\x03');
  if (etx != std::string_view::npos) return FoundFrame{etx + 1, std::string(buffer.substr(0, etx))};
  if (buffer.size() > kMaxUnframedBytes) return FoundFrame{buffer.size(), {}};
  return std::nullopt;
}

ParseOutcome parse_nci_frame(std::string_view frame, const std::optional<std::string>&) {
  const std::size_t cr = frame.find('\r');
  const std::string decoded = frame_text(frame.substr(0, cr));
  const std::string_view line = trim_text(decoded);
  if (line == "?") return ParseError{"秤回了无法识别的命令响应"};
  const auto number = find_number(line, 0);
  if (!number) return ParseError{fmt::format("NCI 重量行没有数字：{}", line)};
  const auto [value, end] = *number;
  std::string unit = ascii_lower(trim_text(line.substr(end)));
  if (unit != "g" && unit != "kg" && unit != "lb" && unit != "oz")
    return ParseError{fmt::format("NCI 单位无法识别：{}", unit)};
  const auto grams = unit_to_grams(value, unit);
  if (!grams) return ParseError{"单位无法换算"};

  std::string status;
  if (cr != std::string_view::npos) {
    for (char c : frame.substr(cr))
      if (c != '\r' && c != '\n') status.push_back(c);
  }
  const bool stable =
      status.size() <= 2 || (static_cast<unsigned char>(status[status.size() - 3]) & 0x04) == 0;
  return ScaleReading{*grams, std::move(unit), stable};
}

}  // namespace hub::scale
