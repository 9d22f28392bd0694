#pragma once
// Credentials at rest: values are sealed with AES-256-GCM under a per-user key file
// (0600, in the hub data directory). The nonce is derived from the key and the value, so
// sealing the same value twice gives the same text and saved files stay byte-identical.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hub::platform {

// The key file used by protect/unprotect: hub data directory / ".credential-key".
std::filesystem::path credential_key_path();

// True when the stored text is in the sealed form (as opposed to clear text of old files).
bool is_protected(std::string_view stored);

// Seals a value; creates the key file on first use. Error: "step: cause" text.
std::expected<std::string, std::string> protect(std::string_view plain);

// Opens a sealed value. Fails when the key file is missing or damaged or the blob was
// altered; the error text never contains the value.
std::expected<std::string, std::string> unprotect(std::string_view stored);

}  // namespace hub::platform
