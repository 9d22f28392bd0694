#include "core/base/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace hub::base {
namespace {

// OpenSSL's DRBG is seeded from the OS and keeps per-thread state; a failure here means
// the OS cannot give randomness at all, and no token may be made without it.
void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::abort();
  }
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string salted_token_hash(std::string_view salt, std::string_view value) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx, value.data(), value.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1) {
    std::abort();  // only out of memory gets here
  }
  EVP_MD_CTX_free(ctx);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool token_matches(std::string_view salt, std::string_view token, std::string_view stored) {
  return constant_time_equal(salted_token_hash(salt, token), stored);
}

std::string new_pairing_code() {
  std::array<std::uint32_t, 6> words{};
  random_bytes(reinterpret_cast<unsigned char*>(words.data()), sizeof(words));
  std::string code;
  for (std::uint32_t w : words) code.push_back(static_cast<char>('2' + (w >> 29)));
  return code;
}

std::string new_token_salt() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string new_token() {
  std::array<unsigned char, 32> b{};
  random_bytes(b.data(), b.size());
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace hub::base
