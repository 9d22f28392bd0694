#include "core/base/api_base.hpp"

#include <gtest/gtest.h>

#include "core/base/brand.hpp"

namespace hub::base {
namespace {

struct ValidateCase {
  std::string input;
  std::optional<std::string> result;
};

TEST(ValidateApiBase, AcceptsBrandDomainsOverHttpsAndLoopbackOverEither) {
  const ValidateCase cases[] = {
      // Trimmed and without trailing slashes, otherwise as given.
      {"  https://api.kelvra.com///  ", "https://api.kelvra.com"},
      {"\t\nhttps://kelvra.com/v1/\r\n", "https://kelvra.com/v1"},
      // Unicode white space: NBSP, ideographic space, line separator, NEL.
      {"\xC2\xA0\xE3\x80\x80https://kelvra.com\xE2\x80\xA8\xC2\x85", "https://kelvra.com"},
      // Scheme and host fold case; the result keeps the case it was given.
      {"HTTPS://API.Kelvra.COM/Path", "HTTPS://API.Kelvra.COM/Path"},
      // Every brand domain and its sub-domains.
      {"https://ternvale.com", "https://ternvale.com"},
      {"https://a.b.ostrafen.com/x?y=1#z", "https://a.b.ostrafen.com/x?y=1#z"},
      {"https://maribeck.com", "https://maribeck.com"},
      // A port plays no part and stays.
      {"https://api.kelvra.com:8443/v1", "https://api.kelvra.com:8443/v1"},
      // The authority ends at "?" or "#" too.
      {"https://kelvra.com?next=/x", "https://kelvra.com?next=/x"},
      {"https://kelvra.com#frag", "https://kelvra.com#frag"},
      // Loopback over either scheme, with or without port and path.
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/api/", "http://localhost:8080/api"},
      {"https://LOCALHOST", "https://LOCALHOST"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"https://127.0.0.1/x", "https://127.0.0.1/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_api_base(c.input), c.result) << c.input;
  }
}

TEST(ValidateApiBase, Refusals) {
  const std::string refused[] = {
      // No address at all.
      "",
      "   ",
      "\xE3\x80\x80",
      "/",
      "////",
      " // ",
      // No "://", empty scheme, nothing after it.
      "kelvra.com",
      "https:kelvra.com",
      "://kelvra.com",
      "https://",
      "https:///",
      "https://?x",
      "https://:443",
      // Other schemes, also for localhost.
      "ftp://kelvra.com",
      "ws://localhost",
      "file://localhost/x",
      "httpss://kelvra.com",
      // Plain http on a brand domain.
      "http://kelvra.com",
      "http://api.ternvale.com",
      // Names that only look like a brand domain.
      "https://evilkelvra.com",
      "https://kelvra.com.evil.net",
      "https://kelvra.co",
      "https://kelvra.com.",
      "https://example.com",
      "https://com",
      "https://.com",
      "https://localhost.evil.com",
      "http://127.0.0.1.evil.com",
      "https://127.0.0.2",
      // User parts, even when they name a brand domain.
      "https://kelvra.com@evil.com",
      "https://user:pass@api.kelvra.com",
      "https://kelvra.com:443@evil.com/",
      "http://localhost@evil.com",
      // A backslash anywhere.
      "https://evil.com\\@kelvra.com",
      "https://kelvra.com\\",
      "https://kelvra.com/a\\b",
      // White space inside is not trimmed away.
      "https ://kelvra.com",
  };
  for (const auto& input : refused) {
    EXPECT_EQ(validate_api_base(input), std::nullopt) << input;
  }
}

TEST(ValidateApiBase, EveryListedBrandIsAccepted) {
  for (std::string_view id : kBrandIds) {
    const std::string address = "https://api." + std::string(id) + ".com";
    EXPECT_EQ(validate_api_base(address), address);
  }
}

struct BrandCase {
  std::optional<std::string> brand;
  std::string address;
  bool matches;
};

TEST(ApiBaseMatchesBrand, Table) {
  const BrandCase cases[] = {
      // No brand, a blank brand or an unknown one: anything goes.
      {std::nullopt, "https://evil.com", true},
      {"", "https://evil.com", true},
      {" \t\xE3\x80\x80", "https://evil.com", true},
      {"acme", "https://evil.com", true},
      {"kelvrax", "https://ternvale.com", true},
      // The brand's own domain and sub-domains; brand case and white space do not matter.
      {"kelvra", "https://kelvra.com", true},
      {"KELVRA", "https://api.Kelvra.COM/v1", true},
      {" Kelvra\xC2\xA0", "https://eu.api.kelvra.com:8443", true},
      {"ternvale", "https://ternvale.com?x", true},
      // Another brand's domain, or a look-alike.
      {"kelvra", "https://ternvale.com", false},
      {"Kelvra", "https://api.ostrafen.com", false},
      {"kelvra", "https://evilkelvra.com", false},
      {"kelvra", "https://kelvra.com.evil.net", false},
      {"kelvra", "https://kelvra.com@evil.com", false},
      // Loopback for every brand.
      {"kelvra", "http://localhost:3000/api", true},
      {"MARIBECK", "https://127.0.0.1", true},
      // The scheme is not looked at, and an address without "://" is its own host part.
      {"kelvra", "ftp://kelvra.com", true},
      {"kelvra", "kelvra.com/x", true},
      {"kelvra", "localhost", true},
      // The host ends at the next "://".
      {"kelvra", "https://api.kelvra.com://other.com", true},
      // The address is not trimmed: a leading blank becomes part of the host.
      {"kelvra", "https:// kelvra.com", false},
      // Empty host.
      {"kelvra", "https://", false},
      {"kelvra", "", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> brand =
        c.brand ? std::optional<std::string_view>(*c.brand) : std::nullopt;
    EXPECT_EQ(api_base_matches_brand(brand, c.address), c.matches)
        << (c.brand ? *c.brand : "<none>") << " | " << c.address;
  }
}

TEST(TrimWhiteSpace, OnlyWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim_white_space(" \t a b \xE2\x80\x89"), "a b");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");
  // A broken sequence at an end stays.
  EXPECT_EQ(trim_white_space("a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(trim_white_space("\x80 a"), "\x80 a");
}

}  // namespace
}  // namespace hub::base
