/*
 * Turns the raw bytes of an HTTP reply into UTF-8 text. The charset named in the Content-Type
 * header picks the way: for a short list of Latin-1 and ASCII names each byte becomes the code
 * point of the same number, and any other reply, one without the header included, goes through the
 * general UTF-8 conversion.
 */
#include "core/cloud/reply_text.hpp"

#include <algorithm>

#include "core/platform/utf8.hpp"

namespace hub::cloud {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// The charset parameter of a Content-Type value, lower case, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  const std::string ct = lower(content_type);
  std::size_t at = 0;
  while ((at = ct.find(';', at)) != std::string::npos) {
    // Stepping past the semicolon first lets the continue below search on from the next parameter
    // instead of finding this one again.
    ++at;
    std::size_t p = ct.find_first_not_of(" \t", at);
    if (p == std::string::npos) break;
    if (ct.compare(p, 8, "charset=") != 0) continue;
    p += 8;
    std::size_t end = ct.find(';', p);
    std::string value = ct.substr(p, end == std::string::npos ? std::string::npos : end - p);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // The size check keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

bool is_latin1(std::string_view charset) {
  return charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" ||
         charset == "l1" || charset == "us-ascii" || charset == "ascii";
}

}  // namespace

std::string reply_body_text(const platform::http::Headers& headers, std::string_view body) {
  const auto content_type = platform::http::find_header(headers, "Content-Type");
  if (content_type && is_latin1(charset_of(*content_type))) {
    std::string out;
    out.reserve(body.size());
    // Without the cast a signed char would turn byte 0xE9 into a negative number instead of
    // U+00E9.
    for (const char c : body) platform::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  return platform::to_valid_utf8(body);
}

}  // namespace hub::cloud
