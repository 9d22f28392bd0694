#pragma once
// UTF-8 checks and repair for text that comes from devices, files or the OS.
#include <cstddef>
#include <string>
#include <string_view>

namespace hub::platform {

bool is_valid_utf8(std::string_view s);

// Length of the longest valid prefix: where the first invalid sequence starts, else s.size().
std::size_t valid_utf8_prefix(std::string_view s);

// Replaces every invalid sequence with U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace hub::platform
