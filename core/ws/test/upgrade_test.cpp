/*
 * Checks the two functions that look at an HTTP request before it becomes a WebSocket:
 * upgrade_request_summary turns it into one log line, and check_upgrade_request accepts it or
 * gives the reason for refusing. The tests start mostly from the acceptable header of upgrade_head
 * and change what they are about, so that header has to keep passing the check.
 */
#include "core/ws/upgrade.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::ws {
namespace {

namespace http = boost::beast::http;

// Meets each rule that the check enforces, and sets no Host on purpose, as a test below relies on
// its absence. Version 11 is Beast's way to write HTTP/1.1. The key has 24 characters, the base64
// length of 16 bytes.
http::request_header<> upgrade_head() {
  http::request_header<> h;
  h.method(http::verb::get);
  h.target("/");
  h.version(11);
  h.set(http::field::connection, "Upgrade");
  h.set(http::field::upgrade, "websocket");
  h.set(http::field::sec_websocket_version, "13");
  h.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return h;
}

TEST(UpgradeSummary, ShowsPresentHeadersQuotedAndAbsentOnesAsNone) {
  http::request_header<> h = upgrade_head();
  h.target("/ws?x=1");
  h.set(http::field::origin, "http://127.0.0.1:5173");
  EXPECT_EQ(
      upgrade_request_summary(h),
      "method=GET uri=/ws?x=1 upgrade=Some(\"websocket\") origin=Some(\"http://127.0.0.1:5173\")");

  http::request_header<> plain;
  plain.method(http::verb::get);
  plain.target("/index.html");
  EXPECT_EQ(upgrade_request_summary(plain), "method=GET uri=/index.html upgrade=None origin=None");
}

TEST(UpgradeSummary, EscapesQuotesBackslashesAndNonPrintableBytes) {
  http::request_header<> h = upgrade_head();
  // Escaping works byte by byte: the tab becomes `\x09`, and the two bytes of the accented letter
  // become `\xc3\xa9` rather than one character.
  h.set(http::field::upgrade, "we\"b\\s\tock\xc3\xa9");
  EXPECT_EQ(upgrade_request_summary(h),
            "method=GET uri=/ upgrade=Some(\"we\\\"b\\\\s\\x09ock\\xc3\\xa9\") origin=None");
}

// A stranger without a token decides these texts: each piece stays short in the log line.
TEST(UpgradeSummary, BoundsEveryPieceOfThePeersText) {
  http::request_header<> h = upgrade_head();
  h.target("/" + std::string(60000, 't'));
  h.set(http::field::origin, std::string(60000, 'o'));
  h.set(http::field::upgrade, std::string(60000, 'u'));
  const std::string summary = upgrade_request_summary(h);
  // Three pieces of 60000 characters go in. Each keeps its beginning, and an ellipsis marks a cut.
  EXPECT_LT(summary.size(), 1000u) << summary.size();
  EXPECT_NE(summary.find("uri=/ttt"), std::string::npos);
  EXPECT_NE(summary.find("…"), std::string::npos);
  // The method is bounded as well, this time in the text of the refusal.
  h.method_string(std::string(60000, 'M'));
  const auto refused = check_upgrade_request(h);
  ASSERT_FALSE(refused);
  EXPECT_LT(refused.error().size(), 400u);
}

TEST(UpgradeCheck, AcceptsTheProtocolsRulesAndNothingStricter) {
  EXPECT_TRUE(check_upgrade_request(upgrade_head()));
  http::request_header<> h = upgrade_head();
  // Connection is a comma-separated list, so the token must be found among others and not only as
  // the whole value.
  h.set(http::field::connection, "keep-alive, UPGRADE");
  h.set(http::field::upgrade, "WebSocket");
  EXPECT_TRUE(check_upgrade_request(h)) << "tokens and values compare without regard to case";
  EXPECT_EQ(h.find(http::field::host), h.end());
  EXPECT_TRUE(check_upgrade_request(h)) << "no Host needed";
}

TEST(UpgradeCheck, RefusesEachBrokenRuleWithItsReason) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*spoil)(http::request_header<>&);
    // A fragment that the refusal must contain, not its full text.
    const char* reason;
  };
  // The overlong key has 25 characters, one more than a valid one. For the second key insert()
  // adds another field, where set() would replace the first and leave a valid request.
  const Case cases[] = {
      {"POST", [](auto& h) { h.method(http::verb::post); }, "not GET"},
      {"HTTP/1.0", [](auto& h) { h.version(10); }, "HTTP version"},
      {"no Connection", [](auto& h) { h.erase(http::field::connection); }, "Connection"},
      {"Connection without upgrade", [](auto& h) { h.set(http::field::connection, "keep-alive"); },
       "Connection"},
      {"no Upgrade", [](auto& h) { h.erase(http::field::upgrade); }, "Upgrade"},
      {"Upgrade h2c", [](auto& h) { h.set(http::field::upgrade, "h2c"); }, "Upgrade"},
      {"version 8", [](auto& h) { h.set(http::field::sec_websocket_version, "8"); }, "13"},
      {"no version", [](auto& h) { h.erase(http::field::sec_websocket_version); }, "13"},
      {"no key", [](auto& h) { h.erase(http::field::sec_websocket_key); }, "Key"},
      {"empty key", [](auto& h) { h.set(http::field::sec_websocket_key, ""); }, "Key"},
      {"overlong key", [](auto& h) { h.set(http::field::sec_websocket_key, std::string(25, 'A')); },
       "Key"},
      {"second key",
       [](auto& h) { h.insert(http::field::sec_websocket_key, "x3JJHMbDL1EzLkh9GBhXDw=="); },
       "Key"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that just one rule is broken at a time.
    http::request_header<> h = upgrade_head();
    c.spoil(h);
    const auto result = check_upgrade_request(h);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace hub::ws
