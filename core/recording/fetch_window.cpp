/*
 * Bounds how long a requested window may be, picks the segments that overlap it and writes paths
 * as a concat list for ffmpeg.
 */
#include "core/recording/fetch_window.hpp"

#include "core/platform/utf8.hpp"

namespace hub::recording {

using namespace std::chrono_literals;

std::chrono::hours longest_fetch_window(std::int64_t ring_hours) {
  // 0 or 9000 gives 8760 hours, 48 stays 48.
  if (ring_hours < 1 || ring_hours > kLongestRingHours)
    return std::chrono::hours(kLongestRingHours);
  return std::chrono::hours(ring_hours);
}

std::string write_concat_list(std::span<const std::filesystem::path> paths) {
  std::string out;
  for (const std::filesystem::path& p : paths) {
    out += "file '";
    for (const char c : platform::to_valid_utf8(p.string())) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += "'\n";
  }
  return out;
}

// The result points into the usable span's segments, which must outlive it.
std::vector<const SegmentFile*> select_window_segments(std::span<const SegmentFile> usable,
                                                       SysTime start, SysTime end,
                                                       std::uint32_t segment_seconds) {
  const SysTime low = start - 10s;
  const SysTime high = end + 10s;
  std::vector<const SegmentFile*> chosen;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    const SegmentFile* next = i + 1 < usable.size() ? &usable[i + 1] : nullptr;
    const SysTime seg_end = segment_end_time(usable[i], next, segment_seconds);
    // For a window from 12:00:00 to 12:01:00, a segment starting at 12:01:09 is kept and one
    // starting at 12:01:10 is not.
    if (usable[i].start < high && seg_end > low) chosen.push_back(&usable[i]);
  }
  return chosen;
}

}  // namespace hub::recording
