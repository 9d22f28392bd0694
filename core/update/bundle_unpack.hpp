#pragma once
// Safe unpacking of an update bundle (.tar.gz) beside the running version: regular files and
// directories only, relative names without "..", sizes bounded, and a VERSION file equal to
// the release's. Work happens in "<v>.partial-<pid>", renamed to "<v>" once complete and
// synced; a refused or broken archive leaves nothing behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hub::update {

struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_entries = 10'000;
};

// Gives versions_dir / version.
std::expected<std::filesystem::path, std::string> unpack_bundle(
    std::string_view archive, const std::filesystem::path& versions_dir, std::string_view version,
    const UnpackLimits& limits = {});

// The same for a bundle of unknown version: gives versions_dir / <its VERSION>, which must
// not be `running_version`.
std::expected<std::filesystem::path, std::string> unpack_stamped_bundle(
    std::string_view archive, const std::filesystem::path& versions_dir,
    std::string_view running_version, const UnpackLimits& limits = {});

}  // namespace hub::update
