#include "core/base/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace hub::base {
namespace {

// The kernel's generator, ready once the machine has booted; a failure here means the OS cannot
// give randomness at all, and no token may be made without it.
void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) std::abort();
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0f]);
  }
  return out;
}

std::string salted_token_hash(std::string_view salt, std::string_view value) {
  // Fetched once: handing EVP_sha256() to every call makes OpenSSL look the method up each time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> owned(EVP_MD_CTX_new());
  EVP_MD_CTX* const ctx = owned.get();
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx, value.data(), value.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1) {
    std::abort();  // only out of memory gets here
  }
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
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;  // the hyphens of 8-4-4-4-12
    out[at++] = kHexDigits[b[i] >> 4];
    out[at++] = kHexDigits[b[i] & 0x0f];
  }
  return out;
}

}  // namespace hub::base
