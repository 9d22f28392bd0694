#pragma once
// The segment files "seg-%Y%m%dT%H%M%S.mp4" (local start time in the name) read back: listing,
// broken leftovers, end times, the segment holding an instant, and the storage estimate.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hub::recording {

using SysTime = std::chrono::system_clock::time_point;

struct SegmentFile {
  std::string file_name;
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  SysTime start;
  SysTime modified;
  friend bool operator==(const SegmentFile&, const SegmentFile&) = default;
};

// The start read from a segment name as local time (TZ when it names a zone, else the
// system's): an ambiguous time gives the earlier instant, a time in a gap gives none.
std::optional<SysTime> parse_segment_start(std::string_view file_name);

// The regular files of `dir` named like segments, by start (stable); empty when unreadable.
// A directory's listing is kept from one call to the next, and a later call stats only the
// names whose change notices came in since.
std::vector<SegmentFile> list_segments(const std::filesystem::path& dir);

// The same without the full paths (`path` left empty), for a caller that reads only names,
// sizes and times: a path per entry is most of what a listing costs beyond the system calls.
std::vector<SegmentFile> list_segment_entries(const std::filesystem::path& dir);
// The same with the stats shared out over the calling thread and the free threads of `pool`:
// a blocking call, for a job that already runs on the pool or another worker thread.
std::vector<SegmentFile> list_segment_entries(const std::filesystem::path& dir,
                                              boost::asio::thread_pool& pool);

// `list_segments` for a coroutine: on `pool`, so that thousands of stats do not hold the
// io thread that awaits them; without a pool, on the calling thread.
boost::asio::awaitable<std::vector<SegmentFile>> list_segments_on(boost::asio::thread_pool* pool,
                                                                  std::filesystem::path dir);

// How long a recorder about to start in `dir` must wait: ffmpeg names its first segment after
// the second it opens it in and truncates a file of that name, so a start within the second a
// segment began would overwrite that segment. Zero when no wait is needed.
std::chrono::nanoseconds wait_past_newest_segment(std::span<const SegmentFile> segments,
                                                  SysTime now);

// Under 4096 bytes and not written for more than `segment_seconds`.
bool is_broken_segment(const SegmentFile& segment, SysTime now, std::uint32_t segment_seconds);
std::vector<SegmentFile> usable_segments(std::span<const SegmentFile> segments, SysTime now,
                                         std::uint32_t segment_seconds);

// The next segment's start; else start + segment_seconds, or the last write when earlier.
SysTime segment_end_time(const SegmentFile& segment, const SegmentFile* next,
                         std::uint32_t segment_seconds);

// The first segment whose [start, end) holds `t`, with the offset in seconds (whole ms).
std::optional<std::pair<SegmentFile, double>> locate_segment_at(
    std::span<const SegmentFile> segments, SysTime t, std::uint32_t segment_seconds);

struct RetentionPlan {
  std::vector<std::string> delete_names;  // in the order they are deleted
  std::uint64_t protected_bytes = 0;
  bool over_cap_protected = false;
  friend bool operator==(const RetentionPlan&, const RetentionPlan&) = default;
};

// Which usable segments (by start) go: first those older than `ring_hours`, then the oldest
// others while the total is above `cap_bytes`. Protected names never go. A ring below one hour
// or a cutoff outside the date range leaves the age rule out, a cap of 0 the cap rule (values
// only a hand-edited file holds, which would otherwise delete every recording). The segment
// written last is spared while that write lies within `segment_seconds` of now: ffmpeg still
// writes it, and on Linux the unlink would succeed and lose it.
RetentionPlan plan_retention(std::span<const SegmentFile> usable,
                             const std::unordered_set<std::string>& protected_names, SysTime now,
                             std::int64_t ring_hours, std::uint64_t cap_bytes,
                             std::uint32_t segment_seconds);

struct StorageEstimateInput {
  std::vector<std::uint64_t> sizes;  // newest first, up to 20 used
  std::uint64_t count = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t cap_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::int64_t ring_hours = 0;
  std::uint32_t segment_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct StorageEstimate {
  double bytes_per_hour = 0;
  bool measured = false;
  double est_days_by_space = 0;
  double est_days_by_cap = 0;
  std::uint64_t recommended_ring_hours = 24;
  bool low_space = false;
  bool cap_nearly_full = false;
  bool retention_unreachable = false;
  bool retention_unreachable_cap = false;
};

StorageEstimate estimate_recording_storage(const StorageEstimateInput& input);

}  // namespace hub::recording
