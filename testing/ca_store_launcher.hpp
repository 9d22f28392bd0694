#pragma once
// Runs a program so that it trusts a given PEM file as the system CA store, for tests of
// programs that may trust nothing else. The program runs in a private mount namespace with the
// file bind-mounted over the system bundle; it keeps its pid, stdio and exit status, and
// SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE are removed from its environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::testing {

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Exit codes of the launcher itself, ahead of the program's start.
inline constexpr int kCaLaunchFailed = 125;  // bad arguments, no namespace, mount refused
inline constexpr int kCaLaunchCannotRun = 126;
inline constexpr int kCaLaunchNotFound = 127;

// The launcher executable.
std::filesystem::path ca_store_launcher();

// The argv that runs `argv` with `pem` as the system CA bundle (for rt::ProcessOptions::argv).
std::vector<std::string> with_ca_store(const std::filesystem::path& pem,
                                       const std::vector<std::string>& argv);

// Why a private CA store cannot be set up on this machine (no mount or user namespaces);
// nothing when it can. Checked once per process.
std::optional<std::string> ca_store_unavailable();

// Writes the system bundle followed by `pem` to `out`: a store that trusts both.
bool write_system_bundle_with(const std::filesystem::path& out, std::string_view pem);

}  // namespace hub::testing
