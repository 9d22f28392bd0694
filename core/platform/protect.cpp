#include "core/platform/protect.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <vector>

#include "core/platform/base64.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"

namespace hub::platform {
namespace {

// Marks the sealed form and names its layout; also bound into every tag as associated data,
// so a blob cannot be passed off under another version's rules.
constexpr std::string_view kPrefix = "sealed:v1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Bytes32 = std::array<unsigned char, 32>;

// Key material wiped when it goes out of scope.
struct Key {
  Bytes32 bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

template <typename T>
std::unexpected<std::string> fail(std::string_view step, T&& cause) {
  return std::unexpected(std::string(step) + ": " + std::string(std::forward<T>(cause)));
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string encode_blob(const std::vector<unsigned char>& blob) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

// The strict decoder takes only the canonical form, so one blob has one spelling.
std::optional<std::vector<unsigned char>> decode_blob(std::string_view text) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) return std::nullopt;
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// HMAC-SHA256 over a || b.
bool hmac_sha256(const Key& key, std::string_view a, std::string_view b, Bytes32& out) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.bytes.data(), key.bytes.size(), params) == 1 &&
            EVP_MAC_update(ctx, u8(a), a.size()) == 1 &&
            EVP_MAC_update(ctx, u8(b), b.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

// The file key is only ever used through HMAC; the cipher gets a key derived for it alone.
bool cipher_key(const Key& file_key, Key& out) {
  return hmac_sha256(file_key, "aes-256-gcm key", "", out.bytes);
}

std::expected<void, std::string> read_key(const std::filesystem::path& path, Key& key) {
  constexpr std::string_view kStep = "read credential key";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(kStep, std::generic_category().message(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(kStep, "damaged key file (not a regular file)");
  auto data = read_file(path);
  if (!data) return fail(kStep, data.error());
  bool right_size = data->size() == kKeySize;
  if (right_size) std::copy(data->begin(), data->end(), key.bytes.begin());
  OPENSSL_cleanse(data->data(), data->size());
  if (!right_size) return fail(kStep, "damaged key file (wrong size)");
  return {};
}

// Reads the key, creating it first when there is none. A damaged key is never replaced: every
// value sealed under it would be lost.
std::expected<void, std::string> key_for_sealing(Key& key) {
  const std::filesystem::path path = credential_key_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = create_private_directories(path.parent_path()); !made) {
      return fail("create data directory", made.error());
    }
    Key fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
      return fail("create credential key", "no random bytes available");
    }
    std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()), kKeySize);
    // Losing a race to another creator is fine: the key on disk is then theirs.
    if (auto created = create_file_exclusive(path, bytes, 0600); !created) {
      return fail("create credential key", created.error());
    }
  }
  return read_key(path, key);
}

}  // namespace

std::filesystem::path credential_key_path() { return hub_data_dir() / ".credential-key"; }

bool is_protected(std::string_view stored) { return stored.starts_with(kPrefix); }

std::expected<std::string, std::string> protect(std::string_view plain) {
  constexpr std::string_view kStep = "seal value";
  if (plain.size() > INT_MAX / 2) return fail(kStep, "value too long");
  Key file_key, aes_key;
  if (auto k = key_for_sealing(file_key); !k) return std::unexpected(k.error());
  Bytes32 nonce{};
  if (!cipher_key(file_key, aes_key) || !hmac_sha256(file_key, "nonce", plain, nonce)) {
    return fail(kStep, "key derivation failed");
  }

  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  std::copy_n(nonce.begin(), kNonceSize, blob.begin());
  unsigned char* ct = blob.data() + kNonceSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aes_key.bytes.data(), blob.data()) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, u8(kPrefix), static_cast<int>(kPrefix.size())) == 1 &&
      EVP_EncryptUpdate(ctx, ct, &len, u8(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, ct + len, &tail) == 1 &&
      static_cast<std::size_t>(len + tail) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail(kStep, "encryption failed");
  return std::string(kPrefix) + encode_blob(blob);
}

std::expected<std::string, std::string> unprotect(std::string_view stored) {
  constexpr std::string_view kStep = "open sealed value";
  if (!is_protected(stored)) return fail(kStep, "not in the sealed form");
  auto blob = decode_blob(stored.substr(kPrefix.size()));
  if (!blob) return fail(kStep, "invalid base64");
  if (blob->size() < kNonceSize + kTagSize) return fail(kStep, "truncated");

  Key file_key, aes_key;
  if (auto k = read_key(credential_key_path(), file_key); !k) return std::unexpected(k.error());
  if (!cipher_key(file_key, aes_key)) return fail(kStep, "key derivation failed");

  const std::size_t ct_size = blob->size() - kNonceSize - kTagSize;
  const unsigned char* ct = blob->data() + kNonceSize;
  std::string plain(ct_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  bool ready =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aes_key.bytes.data(), blob->data()) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(ct + ct_size)) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, u8(kPrefix), static_cast<int>(kPrefix.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out, &len, ct, static_cast<int>(ct_size)) == 1;
  bool authentic = ready && EVP_DecryptFinal_ex(ctx, out + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!authentic) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(kStep, ready ? "authentication failed (altered, or sealed under another key)"
                             : "decryption failed");
  }
  return plain;
}

}  // namespace hub::platform
