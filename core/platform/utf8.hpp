#pragma once
// UTF-8 checks and repair for text that comes from devices, files or the OS.
#include <string>
#include <string_view>

namespace hub::platform {

bool is_valid_utf8(std::string_view s);

// Replaces every invalid sequence with U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

}  // namespace hub::platform
