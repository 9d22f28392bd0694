#include "core/base/log_excerpt.hpp"

namespace hub::log {

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back off continuation bytes so no character is split (at most three of them).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace hub::log
