#pragma once
// Red and blue of 4-byte pixels swapped in place, a word at a time so that the compiler
// vectorises it: a page at 300 dpi is 35 MB, and a byte-wise swap costs more than drawing it.
// Shared by the engine (its reversed byte order) and the hub (the queue's byte order).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hub::print {

inline void swap_red_blue(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v;
    std::memcpy(&v, pixels + i * 4, 4);
    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(pixels + i * 4, &v, 4);
  }
}

// True when every alpha byte (the fourth of each pixel) is 255.
inline bool all_opaque(const std::uint8_t* pixels, std::size_t count) {
  std::uint8_t all = 0xFF;
  for (std::size_t i = 0; i < count; ++i) all &= pixels[i * 4 + 3];
  return all == 0xFF;
}

}  // namespace hub::print
