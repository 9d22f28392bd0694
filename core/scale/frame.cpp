#include "core/scale/frame.hpp"

#include <array>
#include <charconv>

#include "core/platform/utf8.hpp"

namespace hub::scale {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the UTF-8 sequence led by c; stray continuation bytes count as one.
std::size_t utf8_step(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

bool is_space_code_point(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the sequence of len bytes at text[pos] when it is well formed and at most three bytes
// long (every white-space character is); anything else decodes as U+FFFD, a non-space.
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (pos + len > text.size() || len > 3) return 0xFFFD;
  if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
  for (std::size_t i = 1; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
  if (len == 2) return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

// Length of the white-space character that ends at end, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t pos = end - len;
    if (utf8_step(static_cast<unsigned char>(text[pos])) != len) continue;
    if (is_space_code_point(code_point_at(text, pos, len))) return len;
  }
  return 0;
}

}  // namespace

std::string frame_text(std::string_view bytes) { return platform::to_valid_utf8(bytes); }

std::string_view trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_step(static_cast<unsigned char>(text[begin]));
    if (!is_space_code_point(code_point_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digit = false;
  bool point = false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (is_digit(text[j])) {
      digit = true;
    } else if (text[j] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // from_chars takes no leading plus.
  const std::string_view body = text[0] == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<double, std::size_t>> find_number(std::string_view text,
                                                          std::size_t start) {
  std::size_t p = start;
  while (p < text.size()) {
    const char c = text[p];
    const bool next_fits = p + 1 < text.size() && (is_digit(text[p + 1]) || text[p + 1] == '.');
    if (!is_digit(c) && !((c == '+' || c == '-' || c == '.') && next_fits)) {
      ++p;
      continue;
    }
    std::size_t q = p;
    if (text[q] == '+' || text[q] == '-') ++q;
    bool digit = false;
    bool point = false;
    for (; q < text.size(); ++q) {
      if (is_digit(text[q])) {
        digit = true;
      } else if (text[q] == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (digit) {
      if (auto value = parse_decimal(text.substr(p, q - p))) return std::pair{*value, q};
    }
    p = q;
  }
  return std::nullopt;
}

std::optional<std::string> find_unit_token(std::string_view text, std::size_t start) {
  static constexpr std::array<std::string_view, 6> kTokens = {"kg", "mg", "lb", "oz", "g", "t"};
  const std::string lower = ascii_lower(text);
  const std::string_view view = lower;
  for (std::size_t p = start; p < view.size();
       p += utf8_step(static_cast<unsigned char>(view[p]))) {
    for (std::string_view token : kTokens) {
      if (view.substr(p, token.size()) != token) continue;
      const std::size_t after = p + token.size();
      if (after < view.size() && is_ascii_letter(view[after])) continue;
      return std::string(token);
    }
  }
  return std::nullopt;
}

std::optional<double> unit_to_grams(double value, std::string_view unit) {
  const std::string u = ascii_lower(trim_text(unit));
  if (u == "g") return value;
  if (u == "mg") return value / 1000.0;
  if (u == "kg") return value * 1000.0;
  if (u == "t") return value * 1'000'000.0;
  if (u == "lb" || u == "lbs") return value * 453.59237;
  if (u == "oz") return value * 28.349523125;
  return std::nullopt;
}

}  // namespace hub::scale
