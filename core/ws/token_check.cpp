#include "core/ws/token_check.hpp"

#include <openssl/crypto.h>

#include <mutex>

#include "core/base/tokens.hpp"

namespace hub::ws {
namespace {

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

VerifiedTokens::~VerifiedTokens() { wipe(token_); }

bool VerifiedTokens::matches(std::string_view salt, std::string_view token,
                             std::string_view stored) {
  {
    std::shared_lock lock(mu_);
    // The salt and the hash are no secret; the token is compared in constant time.
    // A stored hash is never empty, so an empty one is no token remembered.
    if (!stored_.empty() && salt_ == salt && stored_ == stored &&
        base::constant_time_equal(token_, token)) {
      return true;
    }
  }
  if (!base::token_matches(salt, token, stored)) return false;
  std::unique_lock lock(mu_);
  wipe(token_);
  token_.assign(token);
  salt_.assign(salt);
  stored_.assign(stored);
  return true;
}

}  // namespace hub::ws
