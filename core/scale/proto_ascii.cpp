#include "core/scale/proto_ascii.hpp"

#include <fmt/format.h>

namespace hub::scale {

std::optional<FoundFrame> find_line_frame(std::string_view buffer) {
  if (buffer.empty()) return std::nullopt;
  const std::size_t lf = buffer.find('\n');
  if (lf != std::string_view::npos) {
    std::string_view line = buffer.substr(0, lf);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return FoundFrame{lf + 1, std::string(line)};
  }
  if (buffer.size() > kMaxUnframedBytes) return FoundFrame{buffer.size(), std::string(buffer)};
  return std::nullopt;
}

ParseOutcome parse_ascii_frame(std::string_view frame,
                               const std::optional<std::string>& unit_hint) {
  const std::string decoded = frame_text(frame);
  const std::string_view text = trim_text(decoded);
  if (text.empty()) return Ignored{};
  const std::string upper = ascii_upper(text);
  const bool prefixed = text.size() > 1;
  if (prefixed && upper.starts_with("OL")) {
    const bool digit_follows = upper.size() > 2 && upper[2] >= '0' && upper[2] <= '9';
    if (!digit_follows) return Overload{};
  }
  const auto number = find_number(text, 0);
  if (!number) return ParseError{fmt::format("行内没有数字：{}", text)};
  const auto [value, end] = *number;

  ScaleReading reading;
  if (auto token = find_unit_token(text, end)) {
    const auto grams = unit_to_grams(value, *token);
    if (!grams) return ParseError{fmt::format("单位无法换算：{}", *token)};
    reading.weight_g = *grams;
    reading.unit = std::move(*token);
  } else {
    std::string unit = unit_hint.value_or("kg");
    const auto grams = unit_to_grams(value, unit);
    if (!grams) return ParseError{fmt::format("固定单位无法换算：{}", unit)};
    reading.weight_g = *grams;
    reading.unit = std::move(unit);
  }
  reading.stable = prefixed && upper.starts_with("ST");
  return reading;
}

}  // namespace hub::scale
