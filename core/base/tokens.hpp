#pragma once
// Pairing tokens, salts, pairing codes and identity values, all from the OS-seeded CSPRNG.
#include <string>
#include <string_view>

namespace hub::base {

// Lowercase hex SHA-256 of the salt text followed by the value text (nothing between them).
std::string salted_token_hash(std::string_view salt, std::string_view value);

// True when salted_token_hash(salt, token) equals stored; constant time over the bytes.
bool token_matches(std::string_view salt, std::string_view token, std::string_view stored);

// Constant-time equality of two byte strings (length difference answers false at once).
bool constant_time_equal(std::string_view a, std::string_view b);

// Six characters, each '2'..'9', from the top three bits of six random 32-bit words.
std::string new_pairing_code();

// 16 random bytes as 32 lowercase hex characters.
std::string new_token_salt();

// 32 random bytes as 64 lowercase hex characters.
std::string new_token();

// A random version-4 UUID in its 36-character lowercase hyphenated form.
std::string new_uuid_v4();

// Lowercase hex, two characters per byte.
std::string to_hex(std::string_view bytes);

}  // namespace hub::base
