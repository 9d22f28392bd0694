#pragma once
// How the cloud requests turn a reply into the texts of their results and errors.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/platform/http.hpp"

namespace hub::cloud {

// The code and its standard reason phrase ("404 Not Found"), or the code and
// "<unknown status code>" when HTTP names none.
std::string status_text(int code);

// The body as UTF-8 text, decoded by the charset its Content-Type names (UTF-8 when none, or
// one this does not know); malformed sequences become U+FFFD.
std::string reply_body_text(const platform::http::Headers& headers, std::string_view body);

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace hub::cloud
