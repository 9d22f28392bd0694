#include "core/base/json_util.hpp"

#include <array>

namespace hub::base {
namespace {

// The UTF-8 forms of the 25 code points with the White_Space property. A match at a character
// boundary is that code point; anything else (invalid bytes included) is not white space.
// clang-format off
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..U+2003
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",  // U+2004..U+2007
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                  // U+2008..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
    "\xE2\x80\xAF",                  // U+202F
    "\xE2\x81\x9F",                  // U+205F
    "\xE3\x80\x80",                  // U+3000
};
// clang-format on

// Length of the white-space character at the start of `s`, or 0 when there is none.
std::size_t white_space_at(std::string_view s) {
  for (std::string_view ws : kWhiteSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_blank_text(std::string_view text) {
  // Trimming both ends leaves nothing exactly when every character is white space.
  while (!text.empty()) {
    std::size_t n = white_space_at(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::optional<std::string> json_string(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(name));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> json_nonblank_string(const nlohmann::json& value,
                                                std::string_view name) {
  auto text = json_string(value, name);
  if (text && is_blank_text(*text)) return std::nullopt;
  return text;
}

}  // namespace hub::base
