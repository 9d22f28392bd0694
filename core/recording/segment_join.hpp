#pragma once
// What a join of recorded segments may take and what it gave: segments that cannot be read
// (a writer killed before its index) are left out, and the joined file is checked against the
// playing time of what went in, so a clip is never reported longer or whole when it is not.
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "core/recording/mp4_probe.hpp"
#include "core/recording/segments.hpp"

namespace hub::recording {

struct ReadableSegment {
  SegmentFile segment;
  Mp4Probe probe;
};

struct JoinPick {
  std::vector<ReadableSegment> kept;  // in the order given
  std::vector<std::string> left_out;  // file names
};

// Probes each segment's container (probe_mp4); blocking file reads.
JoinPick pick_readable_segments(std::span<const SegmentFile> segments);

struct TimeSpan {
  SysTime from;
  SysTime to;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// Gaps this short are the whole-second segment names.
inline constexpr std::chrono::seconds kCoverageSlack{1};

// The parts of [from, to] that no kept segment covers, in order, each longer than
// kCoverageSlack; a segment covers its start (from its name) plus its playing time.
std::vector<TimeSpan> coverage_gaps(std::span<const ReadableSegment> kept, SysTime from,
                                    SysTime to);

// True when `joined` plays as long as the kept segments together, within a frame at each of
// their joins and ends (ffmpeg's concat of [good, unreadable, good] ends after the first and
// still exits 0).
bool joined_whole(const Mp4Probe& joined, std::span<const ReadableSegment> kept);

// "{from}/{to}" per gap (UTC, RFC 3339), joined with "、".
std::string gap_list_text(std::span<const TimeSpan> gaps);

}  // namespace hub::recording
