#pragma once
// Small readers of JSON members shared by the record and row readers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hub::base {

// The member's string exactly as sent, or none when the value is not an object, the member is
// missing (names match byte for byte), is not a string, or holds only Unicode white space.
std::optional<std::string> json_nonblank_string(const nlohmann::json& value, std::string_view name);
// The same for any string, empty and blank ones included.
std::optional<std::string> json_string(const nlohmann::json& value, std::string_view name);

// True when the text consists only of Unicode White_Space characters (or is empty). Bytes
// that are not valid UTF-8 are not white space.
bool is_blank_text(std::string_view text);

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

}  // namespace hub::base
