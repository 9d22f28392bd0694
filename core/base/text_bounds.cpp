#include "core/base/text_bounds.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hub::base {

std::size_t text_chars(std::string_view text) {
  // Continuation bytes (10xxxxxx) start no character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<std::string> text_too_long(std::string_view field, std::string_view value,
                                         std::size_t max_chars) {
  // Most texts are short: no need to count their characters.
  if (value.size() <= max_chars || text_chars(value) <= max_chars) return std::nullopt;
  return fmt::format("{} 过长：最多 {} 个字符", field, max_chars);
}

}  // namespace hub::base
