/*
 * Picks the recorded segments that can be read, finds the times they leave uncovered, and checks a
 * joined file's playing time against theirs. The probes taken while picking supply the playing
 * times for both later steps.
 */
#include "core/recording/segment_join.hpp"

#include <algorithm>

#include "core/base/rfc3339.hpp"

namespace hub::recording {

JoinPick pick_readable_segments(std::span<const SegmentFile> segments) {
  JoinPick pick;
  for (const SegmentFile& s : segments) {
    if (auto probe = probe_mp4(s.path)) {
      pick.kept.push_back({s, *probe});
    } else {
      pick.left_out.push_back(s.file_name);
    }
  }
  return pick;
}

std::vector<TimeSpan> coverage_gaps(std::span<const ReadableSegment> kept, SysTime from,
                                    SysTime to) {
  std::vector<TimeSpan> gaps;
  const auto note = [&](SysTime a, SysTime b) {
    if (b - a > kCoverageSlack) gaps.push_back({a, b});
  };
  // The end of coverage so far; it only moves forward, so `kept` must be in order of start. For 0
  // to 60 s, segments 0–20 and 25–60 give the gap 20–25; a second start at 21 gives none.
  SysTime covered = from;
  for (const ReadableSegment& r : kept) {
    const SysTime start = r.segment.start;
    const SysTime end = start + std::chrono::duration_cast<SysTime::duration>(
                                    std::chrono::duration<double>(r.probe.seconds));
    if (end <= covered) continue;
    if (start > covered) note(covered, std::min(start, to));
    covered = std::max(covered, end);
    if (covered >= to) break;
  }
  if (covered < to) note(covered, to);
  return gaps;
}

bool joined_whole(const Mp4Probe& joined, std::span<const ReadableSegment> kept) {
  double expected = 0;
  double slack = 0;
  for (const ReadableSegment& r : kept) {
    expected += r.probe.seconds;
    slack += 2 * r.probe.frame_interval();
  }
  // Two 10 s segments at 25 fps allow 0.16 + 0.05 s: a join of 19.8 s passes, one of 10 s does
  // not.
  return joined.seconds + slack + 0.05 >= expected;
}

std::string gap_list_text(std::span<const TimeSpan> gaps) {
  std::string out;
  for (const TimeSpan& g : gaps) {
    if (!out.empty()) out += "、";
    out += base::rfc3339_utc(g.from) + "/" + base::rfc3339_utc(g.to);
  }
  return out;
}

}  // namespace hub::recording
