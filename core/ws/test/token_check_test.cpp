/*
 * Checks VerifiedTokens, which compares a token with a stored salted hash and remembers one that
 * passed. Each test keeps a single object through several calls of matches, so the order of the
 * calls is part of the test: an earlier answer must not change the verdict on a later one. Only
 * verdicts are compared, not whether a hash was computed.
 */
#include "core/ws/token_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/tokens.hpp"

namespace hub::ws {
namespace {

// A token that passed once is remembered; these ask what else the memory lets through.
TEST(VerifiedTokens, OnlyTheSameTokenAgainstTheSamePairingPassesFromMemory) {
  const std::string salt = base::new_token_salt();
  const std::string token = base::new_token();
  const std::string stored = base::salted_token_hash(salt, token);
  const std::string other_salt = base::new_token_salt();
  // Same salt but the hash of another token, as after a new pairing: the remembered token must not
  // pass against it.
  const std::string repaired = base::salted_token_hash(salt, base::new_token());
  std::string last_changed = token;
  // Picks a digit that differs from the present one: a final 0 becomes 1, anything else becomes 0.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';

  VerifiedTokens verified;
  ASSERT_TRUE(verified.matches(salt, token, stored));
  struct Case {
    const char* what;
    std::string salt;
    std::string token;
    std::string stored;
    bool passes;
  };
  const Case cases[] = {
      {"the same again", salt, token, stored, true},
      {"last character changed", salt, last_changed, stored, false},
      {"one character short", salt, token.substr(0, token.size() - 1), stored, false},
      {"one character more", salt, token + "0", stored, false},
      {"empty", salt, "", stored, false},
      {"the stored hash as token", salt, stored, stored, false},
      {"after a new pairing", salt, token, repaired, false},
      {"under another salt", other_salt, token, stored, false},
      {"back to the first pairing", salt, token, stored, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verified.matches(c.salt, c.token, c.stored), c.passes) << c.what;
  }
}

TEST(VerifiedTokens, AWrongTokenIsNeverRemembered) {
  const std::string salt = base::new_token_salt();
  const std::string token = base::new_token();
  const std::string stored = base::salted_token_hash(salt, token);
  const std::string wrong = base::new_token();
  VerifiedTokens verified;
  EXPECT_FALSE(verified.matches(salt, wrong, stored));
  // Asked twice, since the first refusal is the moment at which a wrong token could slip into the
  // memory.
  EXPECT_FALSE(verified.matches(salt, wrong, stored));
  EXPECT_TRUE(verified.matches(salt, token, stored));
  EXPECT_FALSE(verified.matches(salt, wrong, stored));
}

TEST(VerifiedTokens, ANewTokenReplacesTheOneRemembered) {
  const std::string salt = base::new_token_salt();
  const std::string first = base::new_token();
  const std::string second = base::new_token();
  VerifiedTokens verified;
  ASSERT_TRUE(verified.matches(salt, first, base::salted_token_hash(salt, first)));
  ASSERT_TRUE(verified.matches(salt, second, base::salted_token_hash(salt, second)));
  // The first is hashed again, not mistaken for the second.
  EXPECT_FALSE(verified.matches(salt, first, base::salted_token_hash(salt, second)));
  // Being replaced in the memory does not make a token invalid: it still passes against its own
  // hash.
  EXPECT_TRUE(verified.matches(salt, first, base::salted_token_hash(salt, first)));
}

}  // namespace
}  // namespace hub::ws
