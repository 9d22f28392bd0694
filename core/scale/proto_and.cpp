#include "core/scale/proto_and.hpp"

#include <fmt/format.h>

#include "core/platform/utf8.hpp"

namespace hub::scale {

ParseOutcome parse_and_frame(std::string_view frame, const std::optional<std::string>&) {
  if (frame.size() <= 14) return ParseError{fmt::format("A&D 帧长度不足（{} 字节）", frame.size())};
  const std::string header = frame_text(frame.substr(0, 2));
  if (header == "OL") return Overload{};
  if (header == "QT") return Ignored{};
  if (header != "ST" && header != "US")
    return ParseError{fmt::format("A&D 帧头无法识别：{}", header)};
  if (frame[2] != ',') return ParseError{"A&D 帧缺少逗号分隔"};
  double sign = 1;
  if (frame[3] == '-') {
    sign = -1;
  } else if (frame[3] != ' ' && frame[3] != '+') {
    std::string shown;
    platform::append_utf8(shown, static_cast<unsigned char>(frame[3]));
    return ParseError{fmt::format("A&D 符号位异常：{}", shown)};
  }
  const std::string field = frame_text(frame.substr(4, 8));
  const std::string_view value_text = trim_text(field);
  const auto value = parse_decimal(value_text);
  if (!value) return ParseError{fmt::format("A&D 数据不是数字：{}", value_text)};
  std::string unit = ascii_lower(trim_text(frame_text(frame.substr(12, 3))));
  const auto grams = unit_to_grams(sign * *value, unit);
  if (!grams) return ParseError{fmt::format("A&D 单位无法换算：{}", unit)};
  return ScaleReading{*grams, std::move(unit), header == "ST"};
}

}  // namespace hub::scale
