#include "core/print/host_status.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/platform/utf8.hpp"

namespace hub::print {
namespace {

constexpr std::array<std::string_view, 7> kStateTexts = {
    "ready", "out_of_paper", "ribbon_out", "head_open", "paused", "offline", "unknown",
};

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';

// Length of the Unicode white-space character that `s` starts with, else 0. `s` is valid UTF-8.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Whether the field, stripped of surrounding white space, is exactly "1".
bool flag_set(std::string_view field) {
  while (std::size_t n = leading_space(field)) field.remove_prefix(n);
  // Trailing white space: find the "1" and require only white space after it.
  if (field.empty() || field[0] != '1') return false;
  field.remove_prefix(1);
  while (std::size_t n = leading_space(field)) field.remove_prefix(n);
  return field.empty();
}

void split_fields(std::string_view frame, std::vector<std::string>& out) {
  const std::string text = platform::to_valid_utf8(frame);
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view printer_state_text(PrinterState state) {
  return kStateTexts[static_cast<std::size_t>(state)];
}

PrinterState parse_host_status(std::string_view reply) {
  const std::size_t stx = reply.find(kStx);
  const std::size_t etx = reply.find(kEtx);
  if (stx == std::string_view::npos || etx == std::string_view::npos || stx > etx) {
    return PrinterState::Unknown;
  }
  std::vector<std::string> fields;
  split_fields(reply.substr(stx + 1, etx - stx - 1), fields);
  const std::size_t stx2 = reply.find(kStx, etx + 1);
  if (stx2 != std::string_view::npos) {
    const std::size_t etx2 = reply.find(kEtx, stx2 + 1);
    if (etx2 != std::string_view::npos) {
      split_fields(reply.substr(stx2 + 1, etx2 - stx2 - 1), fields);
    }
  }
  const auto set = [&](std::size_t i) { return i < fields.size() && flag_set(fields[i]); };
  if (set(1)) return PrinterState::OutOfPaper;
  if (set(15)) return PrinterState::RibbonOut;
  if (set(14)) return PrinterState::HeadOpen;
  if (set(2)) return PrinterState::Paused;
  return PrinterState::Ready;
}

}  // namespace hub::print
