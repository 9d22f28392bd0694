#pragma once
// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, "=" padding) with a strict decoder.
#include <expected>
#include <string>
#include <string_view>

namespace hub::platform {

// Encodes bytes with "=" padding to a whole number of 4-character groups.
std::string base64_encode(std::string_view bytes);

// Decodes only the canonical padded form. The first failing check, in this order, gives the
// error text (offsets count bytes from 0, byte values are decimal):
//  1. Symbols, in order: the first byte that is not in the alphabet and not part of the run
//     of "=" that ends the text: "Invalid symbol B, offset I." White space, line breaks, "-",
//     "_" and an "=" followed by anything but "=" all fail here.
//  2. Length: a length that is not a multiple of 4 (e.g. missing padding):
//     "Invalid input length: N" with N the length of the text.
//  3. Padding: three or more "=" at the end: "Invalid padding".
//  4. Last symbol: unused bits of the last symbol before the padding are not zero:
//     "Invalid last symbol B, offset I."
// The empty text decodes to no bytes.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

}  // namespace hub::platform
