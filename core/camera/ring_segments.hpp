#pragma once
// Picking segments of a camera's vision ring by time: the finished ones overlapping a clip
// window, and the finished ones that fell out of the ring. Pure functions over a fresh listing.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/recording/segments.hpp"

namespace hub::vision {

using recording::SegmentFile;
using recording::SysTime;

// The newest segment counts only once it has not been written for more than a segment length.
std::vector<SegmentFile> finished_segments(std::span<const SegmentFile> segments, SysTime now,
                                           std::uint32_t segment_seconds);

// Finished, unbroken segments starting before `window_end` and ending after `window_start`.
std::vector<SegmentFile> select_clip_segments(std::span<const SegmentFile> segments,
                                              SysTime window_start, SysTime window_end,
                                              std::uint32_t segment_seconds, SysTime now);

// Names of finished segments ending at or before now minus `ring_seconds`.
std::vector<std::string> select_expired_segments(std::span<const SegmentFile> segments, SysTime now,
                                                 std::int64_t ring_seconds,
                                                 std::uint32_t segment_seconds);

}  // namespace hub::vision
