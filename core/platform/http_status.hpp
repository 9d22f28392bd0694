#pragma once
// The status line part of the texts that report a refused HTTP request.
#include <string>
#include <string_view>

namespace hub::platform::http {

// Takes the place of the reason phrase of a code that HTTP names none for.
inline constexpr std::string_view kUnknownStatus = "<unknown status code>";

// The code and its reason phrase of the IANA registry ("404 Not Found"), else the code and
// kUnknownStatus.
std::string status_text(int code);

}  // namespace hub::platform::http
