/*
 * Pins the answers of the app scheme, the rewriting of the page policy and the form of asset keys.
 * Some tests read the embedded table, so their expected policy, brand name and colour have to
 * follow the page's real files. The failure cases use a small table packed in the test itself, and
 * the policy test uses a counter as its nonce source, so the results are exact.
 */
#include "app/context/app_request.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace hub::context {
namespace {

// Must match the policy that the embedded page is served with, character for character.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// Paths against the real embedded page.
TEST(ServeAppRequest, PathsAndFallbacks) {
  // A path without an asset gets the index page with status 200, so the status alone cannot show a
  // miss; each case therefore names the key whose bytes must come back.
  struct Case {
    const char* path;
    const char* served;  // the key whose bytes come back
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/scales", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/app.js?v=2", "/app.js", "text/javascript"},
      {"/app.js#top", "/app.js", "text/javascript"},
      {"/app%2Ejs", "/app.js", "text/javascript"},
      {"/app.js/", "/app.js", "text/javascript"},
      {"/sub/../app.js", "/index.html", "text/html"},  // never resolved
      {"/styles.css", "/styles.css", "text/css"},
      {"/brand.png", "/brand.png", "image/png"},
      {"/brand.js", "/brand.js", "text/javascript"},
      {"/i18n.js", "/i18n.js", "text/javascript"},
      {"/index", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto r = serve_app_request(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, *get_asset(c.served)) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "hub://app") << c.path;
    // The policy header has to be there for HTML and absent for every other type.
    EXPECT_EQ(r.header("Content-Security-Policy").empty(), std::string(c.type) != "text/html")
        << c.path;
  }
}

TEST(ServeAppRequest, ThePagePolicyIsServedAsWritten) {
  const auto r = serve_app_request("/");
  EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy);
  // Pins the length as well, so an edit made to both the page and kPolicy still has to be
  // confirmed here.
  EXPECT_EQ(r.header("Content-Security-Policy").size(), 71u);
}

TEST(ServeAppRequest, TheBrandRecordIsGenerated) {
  const auto js = get_asset("/brand.js");
  ASSERT_TRUE(js);
  EXPECT_NE(js->find("window.__HUB_BRAND__ = {"), std::string::npos);
  EXPECT_NE(js->find("\"accentDark\": \"#200bd5\""), std::string::npos) << *js;
  EXPECT_NE(js->find("\"name\": \"Kelvra Lumarok\""), std::string::npos);
}

// `size` goes in as the room in the buffer and comes back as the bytes written, to which the
// string is then cut.
std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(ServeAppRequest, ATableWithoutIndexAnswers500AndBadDataCountsAsMissing) {
  // A run of one letter packs to a tiny fraction of its length, so get_asset has to double its
  // buffer many times.
  const std::string big(100000, 'x');  // grows well past the compressed size
  const std::string packed_big = brotli(big);
  const std::string broken = "not brotli at all";
  const auto span = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  // The entries only point into packed_big and broken, which have to outlive the table.
  const AssetEntry table[] = {{"/big.txt", span(packed_big)}, {"/a.js", span(broken)}};
  EXPECT_EQ(get_asset("/big.txt", table), big);
  EXPECT_FALSE(get_asset("/a.js", table));
  // The key is in the table, but its data does not decompress, and there is no index page to fall
  // back to. The message names the key without its leading slash.
  const auto r = serve_app_request("/a.js", table);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: a.js");
}

TEST(PagePolicy, NoncesAndHashesJoinTheirDirective) {
  // The first nonce is 42. Each placeholder draws its own, so the two in the page take 42 and 43.
  unsigned long long n = 41;
  const auto next = [&] { return ++n; };
  std::string page = "<p __HUB_SCRIPT_NONCE__ __HUB_SCRIPT_NONCE__>";
  const std::vector<CspHash> hashes = {{HashKind::Script, "'sha256-a'"}};
  // The script directive had no 'self' and gains one ahead of the nonces and the hash, and the
  // blank before the semicolon goes.
  EXPECT_EQ(page_policy("default-src 'self' ;script-src https://x", page, hashes, next),
            "default-src 'self'; script-src https://x 'self' 'nonce-42' 'nonce-43' 'sha256-a'");
  EXPECT_EQ(page, "<p 42 43>");

  // A style hash would switch 'unsafe-inline' off; with none the directive stays as written.
  std::string plain = "<p>";
  // No placeholder and no hash: the policy is unchanged and no nonce is drawn, so the next case
  // still gets 44.
  EXPECT_EQ(page_policy(kPolicy, plain, {}, next), kPolicy);
  std::string styled = "__HUB_STYLE_NONCE__";
  // A policy without style-src gets a new one, starting from 'self'.
  EXPECT_EQ(page_policy("default-src 'self'", styled, {}, next),
            "default-src 'self'; style-src 'self' 'nonce-44'");
}

TEST(AssetKey, MadeFromAPath) {
  // Only the form of the path changes: "." and ".." stay as they are, so "a/../b" becomes
  // "/a/../b" and not "/b".
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {{"index.html", "/index.html"},
               {"/app.js", "/app.js"},
               {"a\\b.js", "/a/b.js"},
               {"./x", "/./x"},
               {"a/../b", "/a/../b"},
               {"dir/", "/dir"},
               {"/", "/"},
               {"", "/"}};
  for (const auto& c : cases) EXPECT_EQ(asset_key(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace hub::context
