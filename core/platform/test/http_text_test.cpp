// Reply bodies as text, decoded by the charset their Content-Type names.
#include "core/platform/http_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hub::platform::http {
namespace {

Headers typed(std::string content_type) { return {{"Content-Type", std::move(content_type)}}; }

TEST(ReplyText, BodyDecodedByItsCharset) {
  struct Case {
    Headers headers;
    std::string body;
    std::string text;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {{}, "caf\xc3\xa9", "café"},
      {{},
       "a\xff"
       "b",
       "a" + fffd + "b"},
      {typed("application/json"), "\xe9", fffd},
      {{{"content-type", "application/json; charset=utf-8"}}, "\xe9", fffd},
      {typed("text/plain; charset=UTF8"), "\xe9", fffd},
      {typed("text/plain; charset=ISO-8859-1"), "caf\xe9", "café"},
      {typed("text/plain;charset=\"latin1\""), "\xe9", "é"},
      {typed("text/plain; format=x; charset=iso-8859-1"), "\xe9", "é"},
      {typed("application/json; charset=GBK"),
       "{\"message\":\"\xb4\xf2\xd3\xa1\xbb\xfa\xc0\xeb\xcf\xdf\"}",
       "{\"message\":\"打印机离线\"}"},
      {typed("text/plain; charset=gb18030"), "\x94\x39\xfc\x36", "😀"},
      {typed("text/plain; charset=Shift_JIS"), "\x83\x47\x83\x89\x81\x5b", "エラー"},
      {typed("text/plain; charset=\"UTF-16\""), "\xff\xfe\x19\x95\xef\x8b", "错误"},
      {typed("text/plain; charset=utf-16le"), "\x19\x95\xef\x8b", "错误"},
      {typed("text/plain; charset=koi8-r"), "ok\xe9", "okИ"},
      {typed("text/plain; charset=windows-1252"), "\x80", "€"},
      // Malformed in the declared charset: a lead byte without its trail.
      {typed("text/plain; charset=gbk"), "ok\xb4", "ok" + fffd},
      // Half a UTF-16 unit, and a lone surrogate.
      {typed("text/plain; charset=utf-16le"), std::string("a\0b", 3), "a" + fffd},
      {typed("text/plain; charset=utf-16be"), std::string("\xd8\x3d\0x", 4), fffd + "x"},
      // Unknown, or not a plain name: read as UTF-8, as without a charset.
      {typed("text/plain; charset=x-no-such-charset"), "ok\xe9", "ok" + fffd},
      {typed("text/plain; charset=../../tmp/x"), "ok\xe9", "ok" + fffd},
      {typed("text/plain; charset=\"gbk,swaplfnl\""), "ok\xe9", "ok" + fffd},
      {typed("text/plain; charset="), "caf\xc3\xa9", "café"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_body_text(c.headers, c.body), c.text)
        << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

}  // namespace
}  // namespace hub::platform::http
