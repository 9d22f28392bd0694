/*
 * Decodes minisign key and signature files and checks a message against them with OpenSSL's
 * Ed25519. Each input is base64 around a text file whose own lines hold base64 again, so parsing
 * decodes twice, then checks the size and algorithm tag before copying fixed-size fields out.
 * Verification goes from the key id to the message signature and then to the global signature, and
 * stops at the first failure with an error text. No state is kept between calls.
 */
#include "core/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/platform/base64.hpp"

namespace hub::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a key or signature file, without their line ends (CR LF allowed).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line end adds no
  // empty line: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `what` names the failing part in the error text, since key and signature share this helper.
std::expected<std::string, std::string> decode(std::string_view b64, std::string_view what) {
  auto bytes = platform::base64_decode_strict(b64);
  if (!bytes) return std::unexpected(std::string(what) + " is not valid base64");
  return std::move(*bytes);
}

// Reads exactly N bytes with no length check, so callers must have verified the size of `bytes`
// first.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

// `sig` must point to 64 bytes. The message is passed whole in one call, because Ed25519 in
// OpenSSL has no incremental form.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; naming one makes the
  // initialisation fail.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL returns 1 for a match and other values for a mismatch or an error, so comparing with 1
  // turns both of those into false.
  return EVP_DigestVerify(ctx.get(), sig, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
  std::string digest(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &len, EVP_blake2b512(), nullptr) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_key_file) {
  auto text = decode(base64_key_file, "the public key");
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  std::string_view b64;
  // With a comment line in front the key is the second line; otherwise the first line is taken as
  // the key. Empty text leaves b64 empty, which cannot pass the size check below.
  if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) {
    b64 = lines[1];
  } else if (!lines.empty()) {
    b64 = lines[0];  // the bare key line
  }
  auto raw = decode(b64, "the public key");
  if (!raw) return std::unexpected(raw.error());
  // 42 bytes are 2 of algorithm tag, 8 of key id and 32 of public key. The tag of a key is "Ed"
  // even when its signatures are prehashed and carry "ED".
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  MinisignKey key;
  copy_to(key.id, std::string_view(*raw).substr(2, 8));
  copy_to(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(
    std::string_view base64_signature_file) {
  auto text = decode(base64_signature_file, "the signature");
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  // Four lines are needed: untrusted comment, signature, trusted comment, global signature.
  // Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto raw = decode(lines[1], "the signature");
  auto global = decode(lines[3], "the signature");
  if (!raw) return std::unexpected(raw.error());
  if (!global) return std::unexpected(global.error());
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // 74 bytes are 2 of tag, 8 of key id and 64 of signature. This check must come before the copies
  // below, which rely on these sizes.
  if (raw->size() != 74 || (alg != "ED" && alg != "Ed") || global->size() != 64) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  MinisignSignature sig;
  sig.prehashed = alg == "ED";
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is cut off because the global signature covers only the comment text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key,
                                                 const MinisignSignature& signature,
                                                 std::string_view message) {
  // Comparing ids first lets a wrong key be reported as such; the id itself proves nothing, the
  // signatures below do.
  if (signature.key_id != key.id) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  std::optional<std::string> digest;
  if (signature.prehashed) {
    digest = blake2b512(message);
    if (!digest) return std::unexpected(std::string("the bundle could not be hashed"));
  }
  // For "ED" the signed data is the 64-byte digest, for "Ed" the message itself.
  if (!ed25519_verify(key.public_key, signature.signature.data(), digest ? *digest : message)) {
    return std::unexpected(std::string("the signature does not match the bundle"));
  }
  // The length is given explicitly because raw signature bytes may contain zeros. The signed data
  // is these 64 bytes followed directly by the comment, with no separator.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
  global += signature.trusted_comment;
  if (!ed25519_verify(key.public_key, signature.global_signature.data(), global)) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

std::expected<void, std::string> verify_minisign(std::string_view base64_key_file,
                                                 std::string_view base64_signature_file,
                                                 std::string_view message) {
  auto key = parse_minisign_key(base64_key_file);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(base64_signature_file);
  if (!sig) return std::unexpected(sig.error());
  return verify_minisign(*key, *sig, message);
}

}  // namespace hub::update
