#include "core/platform/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace hub::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{byte_at(bytes, i)} << 16) |
                            (std::uint32_t{byte_at(bytes, i + 1)} << 8) | byte_at(bytes, i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{byte_at(bytes, i)} << 16;
    if (rest == 2) v |= std::uint32_t{byte_at(bytes, i + 1)} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  const std::size_t padding = text.size() - data_end;

  // A "=" is out of place only before a symbol of the alphabet; after the last one it is
  // padding, and whatever else follows it is the fault ("Zg==\n" fails at the line feed).
  std::size_t symbols_end = data_end;
  while (symbols_end > 0 && kDecode[byte_at(text, symbols_end - 1)] == kInvalid) --symbols_end;
  for (std::size_t i = 0; i < data_end; ++i) {
    const bool padding_at_end = text[i] == '=' && i >= symbols_end;
    if (kDecode[byte_at(text, i)] == kInvalid && !padding_at_end) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte_at(text, i), i));
    }
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  }
  if (padding > 2) return std::unexpected(std::string("Invalid padding"));
  if (padding > 0) {
    // One "=" leaves 2 unused bits in the last symbol, two leave 4.
    const std::uint8_t unused_mask = padding == 1 ? 0x03 : 0x0F;
    const std::size_t last = data_end - 1;
    if ((kDecode[byte_at(text, last)] & unused_mask) != 0) {
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.", byte_at(text, last), last));
    }
  }

  std::string out;
  out.reserve(data_end / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_end; i += 4) {
    const std::uint32_t v = (std::uint32_t{kDecode[byte_at(text, i)]} << 18) |
                            (std::uint32_t{kDecode[byte_at(text, i + 1)]} << 12) |
                            (std::uint32_t{kDecode[byte_at(text, i + 2)]} << 6) |
                            kDecode[byte_at(text, i + 3)];
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  if (padding > 0) {
    std::uint32_t v = (std::uint32_t{kDecode[byte_at(text, i)]} << 18) |
                      (std::uint32_t{kDecode[byte_at(text, i + 1)]} << 12);
    out += static_cast<char>(v >> 16);
    if (padding == 1) {
      v |= std::uint32_t{kDecode[byte_at(text, i + 2)]} << 6;
      out += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  return out;
}

}  // namespace hub::platform
