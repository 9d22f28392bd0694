#pragma once
// Minisign signatures over update bundles and rollback installers: one verifier for all of
// them. The key is the base64 of the public key file's text, a signature the base64 of the
// .minisig file's text (the forms release tooling publishes). Both "ED" (BLAKE2b-512
// prehashed) and the legacy "Ed" (whole message) are accepted; the key id must match and the
// global signature over the signature and the trusted comment must verify too.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hub::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_key_file);
std::expected<MinisignSignature, std::string> parse_minisign_signature(
    std::string_view base64_signature_file);

// Success or why not, in English words for the error text of the download.
std::expected<void, std::string> verify_minisign(const MinisignKey& key,
                                                 const MinisignSignature& signature,
                                                 std::string_view message);

// Parses both and verifies.
std::expected<void, std::string> verify_minisign(std::string_view base64_key_file,
                                                 std::string_view base64_signature_file,
                                                 std::string_view message);

}  // namespace hub::update
