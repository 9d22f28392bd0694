#pragma once
// Bounding outside text (peer input, error texts of other parts) before it goes into a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace hub::log {

inline constexpr std::size_t kLogExcerptBytes = 200;

// The text itself when it fits in `max_bytes`; else its first bytes up to that size, cut at a
// UTF-8 character boundary, followed by "…".
std::string log_excerpt(std::string_view text, std::size_t max_bytes = kLogExcerptBytes);

// The excerpt with quotes and backslashes escaped and every byte outside printable ASCII as
// \xNN: text a peer chose can then neither break a line apart nor carry the hub's own
// (Chinese) log texts into it. The "…" of a cut stays as it is.
std::string log_escaped(std::string_view text, std::size_t max_bytes = kLogExcerptBytes);

}  // namespace hub::log
