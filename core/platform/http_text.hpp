#pragma once
// How a reply body becomes the text of a result or an error.
#include <string>
#include <string_view>

#include "core/platform/http.hpp"

namespace hub::platform::http {

// The body as UTF-8 text, decoded by the charset its Content-Type names (GBK, Shift_JIS,
// UTF-16 ...); UTF-8 when it names none or one this does not know. Malformed sequences
// become U+FFFD.
std::string reply_body_text(const Headers& headers, std::string_view body);

// Whether reply_body_text takes the body as UTF-8 as it stands (no charset named, or UTF-8), so
// that a body already valid UTF-8 comes back unchanged.
bool reply_is_utf8(const Headers& headers);

}  // namespace hub::platform::http
