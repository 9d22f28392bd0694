// Body decoding of the cloud error texts.
#include "core/cloud/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hub::cloud {
namespace {

// Without a charset, or with koi8-r, the body is read as UTF-8 and a byte that doesn't fit becomes
// U+FFFD (ef bf bd). Under Latin-1 the byte e9 becomes c3 a9. The rows also vary the case of
// header name and charset, quotes around the charset, and a parameter before it.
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
