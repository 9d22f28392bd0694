#pragma once
// The storage part of the recording state: recent segment sizes from one listing of the segment
// directory, the volume's free space, and the estimate built from both.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/recording/segments.hpp"

namespace hub::recording {

inline constexpr std::uint64_t kMinSampleBytes = 65536;
inline constexpr std::size_t kMaxStorageSamples = 20;

// Free bytes of the volume holding an existing path; none when it does not answer.
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct StorageReport {
  std::string dir;
  std::int64_t ring_hours = 0;
  std::uint64_t disk_cap_gb = 0;
  std::optional<std::uint64_t> free_bytes;
  StorageEstimate estimate;
};

// Sizes of the files "seg-*.mp4" of at least 64 KiB directly in `dir`, newest write first, at
// most 20; sizes and times from the listing (no file is opened). Empty when unreadable.
std::vector<std::uint64_t> recent_segment_sizes(const std::filesystem::path& dir);

// The free space of `dir`, else of its nearest existing parent that answers.
std::optional<std::uint64_t> free_space_up_the_parents(const std::filesystem::path& dir,
                                                       const FreeSpaceFn& free_space);

StorageReport build_storage_report(const base::CratescopeSection& section, std::uint64_t used_bytes,
                                   const FreeSpaceFn& free_space);

// The page's `storage` object; without free space its space figures are null or false.
nlohmann::json storage_report_json(const StorageReport& report);

}  // namespace hub::recording
