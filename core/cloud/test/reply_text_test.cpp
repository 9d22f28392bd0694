// Status lines, body decoding and excerpts of the cloud error texts.
#include "core/cloud/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hub::cloud {
namespace {

TEST(ReplyText, StatusWithItsReasonPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {406, "406 Not Acceptable"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {418, "418 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(ReplyText, FirstCharactersCountCodePoints) {
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("abc", 3), "abc");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("", 3), "");
  EXPECT_EQ(first_chars("站点a", 2), "站点");
  EXPECT_EQ(first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(first_chars("abc", 0), "");
}

TEST(ReplyText, BodyDecodedByItsCharset) {
  using platform::http::Headers;
  struct Case {
    Headers headers;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "caf\xc3\xa9", "caf\xc3\xa9"},
      {{},
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {{{"Content-Type", "application/json"}}, "\xe9", "\xef\xbf\xbd"},
      {{{"content-type", "application/json; charset=utf-8"}}, "\xe9", "\xef\xbf\xbd"},
      {{{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xe9", "caf\xc3\xa9"},
      {{{"Content-Type", "text/plain;charset=\"latin1\""}}, "\xe9", "\xc3\xa9"},
      {{{"Content-Type", "text/plain; format=x; charset=iso-8859-1"}}, "\xe9", "\xc3\xa9"},
      {{{"Content-Type", "text/plain; charset=koi8-r"}}, "ok\xe9", "ok\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_body_text(c.headers, c.body), c.text) << c.body;
}

}  // namespace
}  // namespace hub::cloud
