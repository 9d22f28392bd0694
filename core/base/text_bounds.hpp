#pragma once
// How long a text from outside (a WebSocket peer, the page) may be before it is stored or
// logged: generous for real use, far below what would bloat config.toml or hub.log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hub::base {

// Ids, names, kinds, user names.
inline constexpr std::size_t kMaxNameChars = 256;
// A printer or scale id: a connection prefix and an address or queue name.
inline constexpr std::size_t kMaxDeviceIdChars = 512;
// URLs and stream addresses.
inline constexpr std::size_t kMaxUrlChars = 2048;
// Passwords and API keys.
inline constexpr std::size_t kMaxSecretChars = 4096;

// Characters counted as code points: a Chinese name gets as many as a Latin one.
std::size_t text_chars(std::string_view text);

// The refusal text when `value` has more than `max_chars` characters, naming the field and the
// bound; none when it fits.
std::optional<std::string> text_too_long(std::string_view field, std::string_view value,
                                         std::size_t max_chars);

}  // namespace hub::base
