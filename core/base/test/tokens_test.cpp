#include "core/base/tokens.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace hub::base {
namespace {

struct HashCase {
  std::string salt, value, digest;
};

TEST(SaltedTokenHash, KnownDigests) {
  const HashCase cases[] = {
      // Empty salt: the plain SHA-256 test vectors.
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The salt is hashed as its text: "ab" + "c" is the same input as "" + "abc".
      {"ab", "c", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", "", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(salted_token_hash(c.salt, c.value), c.digest) << c.salt << "|" << c.value;
  }
  // "0a" is two character bytes, not the byte 0x0a.
  EXPECT_NE(salted_token_hash("0a", ""), salted_token_hash(std::string(1, '\n'), ""));
}

TEST(TokenMatches, OnlyTheExactTokenMatches) {
  const std::string salt = new_token_salt();
  const std::string token = new_token();
  const std::string stored = salted_token_hash(salt, token);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string stored_upper = stored;
  for (char& c : stored_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(token_matches(salt, token, stored));
  EXPECT_FALSE(token_matches(salt, upper, stored));
  EXPECT_FALSE(token_matches(salt, " " + token, stored));
  EXPECT_FALSE(token_matches(salt, token + " ", stored));
  EXPECT_FALSE(token_matches(salt, token, stored_upper));
  EXPECT_FALSE(token_matches(salt, token, stored.substr(0, 63)));
  EXPECT_FALSE(token_matches(salt, token, stored + "0"));
  EXPECT_FALSE(token_matches(new_token_salt(), token, stored));
  // An empty token matches only the digest of the salt alone.
  EXPECT_TRUE(token_matches(salt, "", salted_token_hash(salt, "")));
  EXPECT_FALSE(token_matches(salt, "", stored));
}

TEST(Generators, FormsAndVariety) {
  const std::regex code("^[2-9]{6}$"), salt("^[0-9a-f]{32}$"), token("^[0-9a-f]{64}$"),
      uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<char> digits;
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    const std::string c = new_pairing_code();
    ASSERT_TRUE(std::regex_match(c, code)) << c;
    digits.insert(c.begin(), c.end());
    ASSERT_TRUE(std::regex_match(new_token_salt(), salt));
    ASSERT_TRUE(std::regex_match(new_uuid_v4(), uuid));
    const std::string t = new_token();
    ASSERT_TRUE(std::regex_match(t, token));
    tokens.insert(t);
  }
  EXPECT_EQ(digits.size(), 8u);  // all of 2..9 show up in 1200 draws
  EXPECT_EQ(tokens.size(), 200u);
}

}  // namespace
}  // namespace hub::base
