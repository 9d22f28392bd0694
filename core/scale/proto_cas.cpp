#include "core/scale/proto_cas.hpp"

#include <fmt/format.h>

#include "core/scale/proto_ascii.hpp"

namespace hub::scale {
namespace {

constexpr std::size_t kCasFrameSize = 22;

// Stable flag for ST/US, Overload for OL, else the header error.
std::variant<bool, ParseOutcome> read_header(std::string_view header) {
  if (header == "ST") return true;
  if (header == "US") return false;
  if (header == "OL") return ParseOutcome{Overload{}};
  return ParseOutcome{ParseError{fmt::format("CAS 状态头无法识别：{}", header)}};
}

ParseOutcome reading_in(double value, std::string unit, bool stable) {
  const auto grams = unit_to_grams(value, unit);
  if (!grams) return ParseError{fmt::format("CAS 单位无法换算：{}", unit)};
  return ScaleReading{*grams, std::move(unit), stable};
}

ParseOutcome parse_fixed(std::string_view frame) {
  const auto header = read_header(frame_text(frame.substr(0, 2)));
  if (const auto* outcome = std::get_if<ParseOutcome>(&header)) return *outcome;
  const std::string field = frame_text(frame.substr(10, 8));
  const std::string_view weight_text = trim_text(field);
  const auto weight = parse_decimal(weight_text);
  if (!weight) return ParseError{fmt::format("CAS 数据字段不是数字：{}", weight_text)};
  return reading_in(*weight, ascii_lower(trim_text(frame_text(frame.substr(18, 2)))),
                    std::get<bool>(header));
}

ParseOutcome parse_line(std::string_view frame) {
  const std::string decoded = frame_text(frame);
  const std::string_view text = trim_text(decoded);
  const std::size_t first = text.find(',');
  const std::size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
  if (second == std::string_view::npos) return ParseError{fmt::format("CAS 帧字段不全：{}", text)};
  const auto header = read_header(text.substr(0, first));
  if (const auto* outcome = std::get_if<ParseOutcome>(&header)) return *outcome;
  const std::string_view data = text.substr(second + 1);
  const auto number = find_number(data, 0);
  if (!number) return ParseError{fmt::format("CAS 数据没有数字：{}", data)};
  return reading_in(number->first, ascii_lower(trim_text(data.substr(number->second))),
                    std::get<bool>(header));
}

bool commas_at(std::string_view frame, std::initializer_list<std::size_t> positions) {
  for (std::size_t p : positions)
    if (frame[p] != ',') return false;
  return true;
}

}  // namespace

std::optional<FoundFrame> find_cas_frame(std::string_view buffer) {
  if (buffer.size() >= kCasFrameSize && buffer[20] == '\r' && buffer[21] == '\n' &&
      commas_at(buffer, {2, 5, 7, 9}))
    return FoundFrame{kCasFrameSize, std::string(buffer.substr(0, kCasFrameSize))};
  return find_line_frame(buffer);
}

ParseOutcome parse_cas_frame(std::string_view frame, const std::optional<std::string>&) {
  if (frame.size() == kCasFrameSize && commas_at(frame, {2, 5, 9})) return parse_fixed(frame);
  return parse_line(frame);
}

}  // namespace hub::scale
