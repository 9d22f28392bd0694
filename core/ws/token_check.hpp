#pragma once
// The token check of paired requests, with the last token that passed it remembered.
#include <shared_mutex>
#include <string>
#include <string_view>

namespace hub::ws {

// Remembers the last token that matched, with the salt and stored hash it matched against, so
// that a page sending the same token with every request costs one hash per pairing, not one
// per request. A token is taken from memory only while the salt and the stored hash are the
// ones it was hashed against: a new pairing (or an unpairing) changes the hash and the next
// check hashes again. Only a token equal to the remembered one, compared in constant time,
// is answered from memory; the token is kept in this process's memory only and wiped when
// replaced.
class VerifiedTokens {
 public:
  VerifiedTokens() = default;
  VerifiedTokens(const VerifiedTokens&) = delete;
  VerifiedTokens& operator=(const VerifiedTokens&) = delete;
  ~VerifiedTokens();

  // True when the salted hash of `token` is `stored` (base::token_matches).
  bool matches(std::string_view salt, std::string_view token, std::string_view stored);

 private:
  std::shared_mutex mu_;
  std::string token_;
  std::string salt_;
  std::string stored_;
};

}  // namespace hub::ws
