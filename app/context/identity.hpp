#pragma once
// Who the program is, as the desktop sees it.
#include <string_view>

namespace hub::context {

inline constexpr std::string_view kProductName = "Kelvra Lumarok";
// The product name when a context names none.
inline constexpr std::string_view kFallbackProductName = "Ternvale Lumarok";
// Reverse-domain identifier: the autostart entry's file name and the single-instance key.
inline constexpr std::string_view kIdentifier = "com.kelvra.lumarok";

}  // namespace hub::context
