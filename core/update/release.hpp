#pragma once
// The release manifest (latest.json) as the Linux updater reads it, and version order.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/rfc3339.hpp"

namespace hub::update {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A newer release: what the hub reads of it, and the bundle's address and signature.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<base::Rfc3339Time> pub_date;
  std::string url;
  std::string signature;
};

struct RollbackEntry {
  std::string version;
  std::string url;
  std::optional<std::string> signature;
};

// Semantic versions "MAJOR.MINOR.PATCH[-pre][+build]"; none for anything else.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The release when the manifest's version is newer than `running`, none when it is not.
// Errors are English causes.
std::expected<std::optional<Release>, std::string> release_from_manifest(
    std::string_view manifest, std::string_view running, std::string_view platform = kPlatformKey);

// `rollback.version` and `rollback.platforms.<key>.url` (both needed) and its signature.
std::optional<RollbackEntry> rollback_from_manifest(std::string_view manifest,
                                                    std::string_view platform = kPlatformKey);

// "2025-03-01 8:30:00.0 +00:00:00": the time in its own offset.
std::string publication_text(const base::Rfc3339Time& t);

}  // namespace hub::update
