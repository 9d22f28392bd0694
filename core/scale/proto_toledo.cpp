#include "core/scale/proto_toledo.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace hub::scale {
namespace {

constexpr char kStx = '\x02';
constexpr std::size_t kFrameSize = 17;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Checksum: the low 7 bits of the two's complement of the sum of STX through CR.
bool checksum_matches(std::string_view frame) {
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < kFrameSize; ++i)
    sum = static_cast<std::uint8_t>(sum + byte_at(frame, i));
  return ((0x7E - sum) ^ byte_at(frame, kFrameSize)) % 0x80 == 0;
}

std::optional<std::int64_t> parse_signed_digits(std::string_view text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  const std::string_view body = text[0] == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FoundFrame> find_toledo_frame(std::string_view buffer) {
  if (buffer.empty()) return std::nullopt;
  if (buffer[0] != kStx) return FoundFrame{1, {}};
  if (buffer.size() < kFrameSize) return std::nullopt;
  if (buffer[16] != '\r') return FoundFrame{1, {}};
  const std::size_t size =
      (buffer.size() == kFrameSize || buffer[kFrameSize] == kStx) ? kFrameSize : kFrameSize + 1;
  return FoundFrame{size, std::string(buffer.substr(0, size))};
}

ParseOutcome parse_toledo_frame(std::string_view frame, const std::optional<std::string>&) {
  if (frame.size() < kFrameSize || frame[0] != kStx) return ParseError{"不是 Toledo 帧"};
  if (frame.size() > kFrameSize && !checksum_matches(frame))
    return ParseError{"Toledo 校验字节不符"};
  const std::uint8_t status_a = byte_at(frame, 1);
  const std::uint8_t status_b = byte_at(frame, 2);
  if (status_b & 0x04) return Overload{};

  std::string digits;
  for (char c : frame.substr(4, 6))
    if (c != ' ') digits.push_back(c);
  const auto integer = parse_signed_digits(digits);
  if (!integer) return ParseError{fmt::format("重量字段不是数字：{}", frame_text(digits))};

  // One exact power of ten, divided by rather than multiplied with its inverse: 12345 / 10 is
  // exactly 1234.5.
  const int shift = 2 - (status_a & 7);
  double scale = 1;
  for (int i = 0; i < (shift < 0 ? -shift : shift); ++i) scale *= 10;
  double value = static_cast<double>(*integer);
  value = shift < 0 ? value / scale : value * scale;
  if (status_b & 0x02) value = -value;

  std::string unit = (status_b & 0x10) ? "kg" : "lb";
  const auto grams = unit_to_grams(value, unit);
  if (!grams) return ParseError{"单位无法换算"};
  return ScaleReading{*grams, std::move(unit), (status_b & 0x08) == 0};
}

}  // namespace hub::scale
