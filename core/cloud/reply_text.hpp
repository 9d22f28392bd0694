#pragma once
// How the cloud requests turn a reply into the texts of their results and errors.
#include <string>
#include <string_view>

#include "core/platform/http.hpp"

namespace hub::cloud {

// The body as UTF-8 text, decoded by the charset its Content-Type names (UTF-8 when none, or
// one this does not know); malformed sequences become U+FFFD.
std::string reply_body_text(const platform::http::Headers& headers, std::string_view body);

}  // namespace hub::cloud
