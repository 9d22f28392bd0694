#pragma once
// The segments that cover a packing window, and the list that joins them with ffmpeg's concat
// demuxer. Pure: the vision clips use them on their own ring.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/recording/segments.hpp"

namespace hub::recording {

// The settings keep at most a year of segments.
inline constexpr std::int64_t kLongestRingHours = 8760;

// The longest window a fetch may ask for: the hours the ring keeps, or a year when the ring
// has no age rule (below one hour) or a hand-edited one beyond that.
std::chrono::hours longest_fetch_window(std::int64_t ring_hours);

// One "file '{path}'\n" line per path, each apostrophe written '\'' (closing the quote, an
// escaped apostrophe, reopening it); empty text for no paths.
std::string write_concat_list(std::span<const std::filesystem::path> paths);

// The usable segments (by start) overlapping [start − 10 s, end + 10 s], both ends strict, in
// list order; whole segments, no trimming.
std::vector<const SegmentFile*> select_window_segments(std::span<const SegmentFile> usable,
                                                       SysTime start, SysTime end,
                                                       std::uint32_t segment_seconds);

}  // namespace hub::recording
