#include "core/base/log_excerpt.hpp"

#include <fmt/format.h>

namespace hub::log {
namespace {

constexpr std::string_view kCutMark = "…";

// How many bytes of `text` an excerpt keeps: all of it when it fits, else at most `max_bytes`
// ending at a UTF-8 character boundary.
std::size_t kept_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  // Back off continuation bytes so no character is split (at most three of them).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return cut;
}

}  // namespace

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
  const std::size_t kept = kept_bytes(text, max_bytes);
  std::string out(text.substr(0, kept));
  if (kept < text.size()) out += kCutMark;
  return out;
}

std::string log_escaped(std::string_view text, std::size_t max_bytes) {
  const std::size_t kept = kept_bytes(text, max_bytes);
  std::string out;
  out.reserve(kept);
  for (const char ch : text.substr(0, kept)) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b > 0x7e) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += ch;
    }
  }
  if (kept < text.size()) out += kCutMark;
  return out;
}

}  // namespace hub::log
