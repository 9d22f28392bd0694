#pragma once
// Checks of the cloud web API address (`api_base`) before the hub sends credentials to it.
// "White space" is the Unicode White_Space set; letter case is folded for ASCII only.
#include <optional>
#include <string>
#include <string_view>

namespace hub::base {

// The address trimmed and without trailing "/" when it is https on a brand domain (or a
// sub-domain of one), or http/https on localhost or 127.0.0.1; none otherwise.
std::optional<std::string> validate_api_base(std::string_view text);

// False only when `brand` is one of the known brand ids and the address's host is neither
// that brand's domain (or a sub-domain) nor localhost/127.0.0.1.
bool api_base_matches_brand(std::optional<std::string_view> brand, std::string_view text);

// Removes leading and trailing Unicode white space (a broken UTF-8 sequence stops the trim).
std::string_view trim_white_space(std::string_view text);

// ASCII letters lower-cased, other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace hub::base
