#include "core/cloud/reply_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/cloud/cloud_texts.hpp"
#include "core/platform/utf8.hpp"

namespace hub::cloud {
namespace {

// The reason phrases of the IANA HTTP status code registry.
constexpr std::array<std::pair<int, std::string_view>, 61> kReasons{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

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
    ++at;
    std::size_t p = ct.find_first_not_of(" \t", at);
    if (p == std::string::npos) break;
    if (ct.compare(p, 8, "charset=") != 0) continue;
    p += 8;
    std::size_t end = ct.find(';', p);
    std::string value = ct.substr(p, end == std::string::npos ? std::string::npos : end - p);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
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

std::string status_text(int code) {
  const auto it = std::find_if(kReasons.begin(), kReasons.end(),
                               [code](const auto& entry) { return entry.first == code; });
  if (it == kReasons.end()) return fmt::format("{} {}", code, kUnknownStatus);
  return fmt::format("{} {}", code, it->second);
}

std::string reply_body_text(const platform::http::Headers& headers, std::string_view body) {
  const auto content_type = platform::http::find_header(headers, "Content-Type");
  if (content_type && is_latin1(charset_of(*content_type))) {
    std::string out;
    out.reserve(body.size());
    for (const char c : body) platform::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  return platform::to_valid_utf8(body);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace hub::cloud
