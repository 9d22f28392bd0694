#include "core/camera/ring_segments.hpp"

#include <limits>

namespace hub::vision {

namespace {

constexpr auto secs(std::uint32_t s) { return std::chrono::seconds(s); }

// now minus `ring_seconds`, held to the representable instants.
SysTime ring_cutoff(SysTime now, std::int64_t ring_seconds) {
  using Rep = SysTime::duration::rep;
  using Ratio = SysTime::duration::period;
  static_assert(Ratio::num == 1);
  const __int128 cutoff = static_cast<__int128>(now.time_since_epoch().count()) -
                          static_cast<__int128>(ring_seconds) * Ratio::den;
  if (cutoff < std::numeric_limits<Rep>::min()) return SysTime::min();
  if (cutoff > std::numeric_limits<Rep>::max()) return SysTime::max();
  return SysTime(SysTime::duration(static_cast<Rep>(cutoff)));
}

}  // namespace

std::vector<SegmentFile> finished_segments(std::span<const SegmentFile> segments, SysTime now,
                                           std::uint32_t segment_seconds) {
  std::vector<SegmentFile> out(segments.begin(), segments.end());
  if (!out.empty() && !(now - out.back().modified > secs(segment_seconds))) out.pop_back();
  return out;
}

std::vector<SegmentFile> select_clip_segments(std::span<const SegmentFile> segments,
                                              SysTime window_start, SysTime window_end,
                                              std::uint32_t segment_seconds, SysTime now) {
  const auto usable = recording::usable_segments(segments, now, segment_seconds);
  const auto finished = finished_segments(usable, now, segment_seconds);
  std::vector<SegmentFile> out;
  for (std::size_t i = 0; i < finished.size(); ++i) {
    const SegmentFile* next = i + 1 < finished.size() ? &finished[i + 1] : nullptr;
    const SegmentFile& s = finished[i];
    if (s.start < window_end &&
        recording::segment_end_time(s, next, segment_seconds) > window_start) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> select_expired_segments(std::span<const SegmentFile> segments, SysTime now,
                                                 std::int64_t ring_seconds,
                                                 std::uint32_t segment_seconds) {
  const auto finished = finished_segments(segments, now, segment_seconds);
  const SysTime cutoff = ring_cutoff(now, ring_seconds);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < finished.size(); ++i) {
    const SegmentFile* next = i + 1 < finished.size() ? &finished[i + 1] : nullptr;
    if (recording::segment_end_time(finished[i], next, segment_seconds) <= cutoff) {
      out.push_back(finished[i].file_name);
    }
  }
  return out;
}

}  // namespace hub::vision
