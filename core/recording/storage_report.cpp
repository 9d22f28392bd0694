/*
 * Builds the storage figures of the recording page in two steps. build_storage_report collects the
 * configured limits, the free space and the recent segment sizes, and runs the estimate on them;
 * storage_report_json then turns the result into the page's object. Unknown free space travels as
 * an empty optional beside the estimate, because the estimate's own input can only hold a number.
 */
#include "core/recording/storage_report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/platform/utf8.hpp"
#include "core/recording/cratescope_state.hpp"

namespace hub::recording {
namespace {

struct Sample {
  std::uint64_t size;
  timespec modified;
};

// Nanoseconds decide only within the same second; equal times compare false both ways, as the
// sort's strict ordering requires.
bool newer(const Sample& a, const Sample& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// JSON has no notation for infinity or NaN, so such an estimate is sent as null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nullptr; }

}  // namespace

std::vector<std::uint64_t> recent_segment_sizes(const std::filesystem::path& dir) {
  std::vector<Sample> samples;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with("seg-") || !name.ends_with(".mp4")) continue;
    struct stat st {};
    // Without following links, a symbolic link is seen as a link and fails S_ISREG. A file deleted
    // since readdir fails the fstatat and is skipped too.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kMinSampleBytes) samples.push_back({size, st.st_mtim});
  }
  ::closedir(d);
  const std::size_t keep = std::min(samples.size(), kMaxStorageSamples);
  // Only the first `keep` places are put in order: with 300 segments the newest 20 are sorted and
  // the rest stay unordered.
  std::partial_sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep),
                    samples.end(), newer);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) sizes.push_back(samples[i].size);
  return sizes;
}

std::optional<std::uint64_t> free_space_up_the_parents(const std::filesystem::path& dir,
                                                       const FreeSpaceFn& free_space) {
  std::filesystem::path p = dir;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      if (auto free = free_space(p)) return free;
    }
    // The climb ends at the root, which has no relative part, or when a relative path runs out:
    // "a/b" goes to "a", whose parent is empty. An existing directory that gives no answer does
    // not end it.
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
    std::filesystem::path parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    p = std::move(parent);
  }
}

StorageReport build_storage_report(const base::CratescopeSection& section, std::uint64_t used_bytes,
                                   const FreeSpaceFn& free_space) {
  const std::filesystem::path dir = segments_dir(section);
  StorageReport report;
  report.dir = platform::to_valid_utf8(dir.string());
  report.ring_hours = section.ring_hours;
  report.disk_cap_gb = section.disk_cap_gb;
  report.free_bytes = free_space_up_the_parents(dir, free_space);
  StorageEstimateInput in;
  in.sizes = recent_segment_sizes(dir);
  in.count = in.sizes.size();
  // The 0 only fills the input when free space is unknown; storage_report_json then withholds the
  // figures that depend on it.
  in.free_bytes = report.free_bytes.value_or(0);
  in.cap_bytes = disk_cap_bytes(section.disk_cap_gb);
  in.used_bytes = used_bytes;
  in.ring_hours = section.ring_hours;
  in.segment_seconds = section.segment_seconds;
  in.width = section.width;
  in.height = section.height;
  in.fps = section.fps;
  report.estimate = estimate_recording_storage(in);
  return report;
}

nlohmann::json storage_report_json(const StorageReport& r) {
  const StorageEstimate& e = r.estimate;
  const bool known = r.free_bytes.has_value();
  return {
      {"dir", r.dir},
      {"ringHours", r.ring_hours},
      {"diskCapGb", r.disk_cap_gb},
      {"freeBytes", known ? nlohmann::json(*r.free_bytes) : nullptr},
      {"bytesPerHour", finite_or_null(e.bytes_per_hour)},
      {"measured", e.measured},
      {"estDaysBySpace", known ? finite_or_null(e.est_days_by_space) : nullptr},
      {"estDaysByCap", finite_or_null(e.est_days_by_cap)},
      {"recommendedRingHours", known ? nlohmann::json(e.recommended_ring_hours) : nullptr},
      {"lowSpace", known && e.low_space},
      {"capNearlyFull", e.cap_nearly_full},
      {"retentionUnreachable", known && e.retention_unreachable},
      {"retentionUnreachableCap", e.retention_unreachable_cap},
  };
}

}  // namespace hub::recording
