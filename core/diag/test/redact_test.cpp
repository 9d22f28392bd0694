/*
 * Checks message redaction with pairs of input and expected text, passed through one helper. The
 * tables cover addresses, file paths and secrets, along with near misses that must come through
 * unchanged, because a message still has to be readable after masking.
 */
#include "core/diag/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::diag {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// Expectations do not stop the loop, so one run reports every failing pair along with its input.
void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(redact_diag_message(c.in), c.out) << c.in;
}

// A query is masked after a path, which itself shrinks to its last segment unless it belongs to a
// web address. A trailing slash leaves that segment empty, and C:\temp is too short to shrink.
TEST(RedactDiagMessage, WorkedExamples) {
  expect_all({
      {"upload to http://127.0.0.1:18443/api/items?id=5&page=2 failed",
       "upload to http://127.0.0.1:18443/api/items?[redacted] failed"},
      {"GET /data/print_jobs?status=eq.queued returned 401",
       "GET print_jobs?[redacted] returned 401"},
      {"open C:\\Users\\someone\\Documents\\label.pdf failed", "open label.pdf failed"},
      {"open C:\\temp failed", "open C:\\temp failed"},
      {"see (/usr/lib/x) and path=/a/b/", "see (x) and path="},
      {"a/b c?d and a/b-c?d", "a/b c?d and a/b-c?[redacted]"},
      {"error_code: PRINT_FAILED", "error_code: ***"},
      {"device_key=usb:1 ok", "device_key=*** ok"},
      {"keycode=5 author: me", "keycode=5 author: me"},
  });
}

// A quoted value is masked together with its quotes, and an unclosed one to the end. Digits are
// masked in runs of exactly six: 12345 and 1234567 stay, a123456b does not.
TEST(RedactDiagMessage, Secrets) {
  expect_all({
      {"Authorization: BEARER abc.def;x", "Authorization: Bearer ***;x"},
      {"Authorization: bearer abc\ndef next", "Authorization: Bearer *** next"},
      {"x-access-token: Bearer abc", "x-access-token: *** ***"},
      {"password = hunter2 then", "password = *** then"},
      {"my_api_key:'a b' tail", "my_api_key:*** tail"},
      {R"({"token": "abc", "n": 1})", R"({"token": ***, "n": 1})"},
      {R"({"device_key":"usb:1"})", R"({"device_key":***})"},
      {"--token=abc rest", "--token=*** rest"},
      {"token=\"never closed", "token=***"},
      {"secret=(x)", "secret=***)"},
      {"pairing code 123456 expired", "pairing code *** expired"},
      {"12345 1234567 a123456b", "12345 1234567 a***b"},
  });
}

// An empty message stays empty, and a byte that is not UTF-8 becomes the replacement character.
TEST(RedactDiagMessage, EdgeCases) {
  expect_all({
      {"", ""},
      {"打印机离线，请检查连接", "打印机离线，请检查连接"},
      // A key glued to Chinese text is part of a longer word; a full-width colon is no separator.
      {"配对token=abc", "配对token=abc"},
      {"token：abc", "token：abc"},
      // A line feed starts no path; a blank does.
      {"x\n/usr/lib/y and /usr/lib/z", "x\n/usr/lib/y and z"},
      // An upper-case scheme is no web address, but its query after a slash is still masked.
      {"HTTP://host/p?q=1 end", "HTTP://host/p?[redacted] end"},
      {"see https://h/p?a=1\"quoted\"", "see https://h/p?[redacted]\"quoted\""},
      {"C:/data/x/y.txt", "y.txt"},
      {"no path at C:/x only", "no path at C:/x only"},
      {"\xff broken", "\xEF\xBF\xBD broken"},
  });
}

}  // namespace
}  // namespace hub::diag
