#include "core/platform/http_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/platform/utf8.hpp"

namespace hub::platform::http {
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

// A name the converter library may look up: a plain label, never a path or a list of options
// (ICU reads "," as options and "/" as a data file).
bool is_plain_charset_name(std::string_view charset) {
  if (charset.empty() || charset.size() > 40) return false;
  return std::all_of(charset.begin(), charset.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '+';
  });
}

// Some code pages would substitute U+001A; every undecodable sequence is U+FFFD here.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// None when the library knows no such charset.
std::optional<std::string> decode_charset(const std::string& charset, std::string_view body) {
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    return std::nullopt;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(charset.c_str(), &err));
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  const auto length = static_cast<int32_t>(body.size());
  std::u16string units(body.size() + 1, u'\0');
  int32_t n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()),
                            body.data(), length, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // A byte may stand for more than one unit (supplementary characters, some code pages).
    err = U_ZERO_ERROR;
    units.assign(static_cast<std::size_t>(n) + 1, u'\0');
    n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), body.data(),
                      length, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  int32_t i = 0;
  while (i < n) {
    const bool first = i == 0;
    UChar32 c = 0;
    U16_NEXT(units.data(), i, n, c);
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    // A byte order mark says how the text is stored, it is no part of it.
    if (first && c == 0xFEFF) continue;
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

bool reply_is_utf8(const Headers& headers) {
  const auto content_type = find_header(headers, "Content-Type");
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  return charset.empty() || charset == "utf-8" || charset == "utf8";
}

std::string reply_body_text(const Headers& headers, std::string_view body) {
  const auto content_type = find_header(headers, "Content-Type");
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (is_latin1(charset)) {
    std::string out;
    out.reserve(body.size());
    for (const char c : body) append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  if (charset != "utf-8" && charset != "utf8" && is_plain_charset_name(charset)) {
    if (auto text = decode_charset(charset, body)) return std::move(*text);
  }
  return to_valid_utf8(body);
}

}  // namespace hub::platform::http
