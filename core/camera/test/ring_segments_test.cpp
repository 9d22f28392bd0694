/*
 * Checks two selectors over ring segment lists: select_clip_segments, which returns the files
 * overlapping a time window, and select_expired_segments, which returns the names of files old
 * enough to drop. The cases build lists in memory with seg and run_of and pass kNoon as the
 * current time, so the results depend on neither a disk nor the clock. The cases together fix how
 * a segment's end is found: its successor's start if it has one, otherwise its own last write.
 */
#include "core/camera/ring_segments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::vision {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// 12:00:00 UTC of some day.
const SysTime kNoon = SysTime{} + 24h * 20000 + 12h;

// The default size counts as an intact recording; a test passes a small size such as 2000 to get
// one the clip selection drops.
SegmentFile seg(std::string name, SysTime start, SysTime modified, std::uint64_t size = 100000) {
  return SegmentFile{name, "/ring/cam/" + name, size, start, modified};
}

// 60 s segments from `first`, each written to its end, the last one at `last_write`.
std::vector<SegmentFile> run_of(SysTime first, int count, SysTime last_write) {
  std::vector<SegmentFile> out;
  for (int i = 0; i < count; ++i) {
    const SysTime start = first + i * 60s;
    out.push_back(seg("s" + std::to_string(i), start, i + 1 == count ? last_write : start + 60s));
  }
  return out;
}

Names names(const std::vector<SegmentFile>& list) {
  Names out;
  for (const auto& s : list) out.push_back(s.file_name);
  return out;
}

TEST(RingSegments, FinishedRule) {
  struct Case {
    SysTime::duration since_write;
    bool counted;
  };
  // The wait is strict: with a 60 s segment length, a lone file last written exactly 60 s ago is
  // still open, and one nanosecond more finishes it.
  const std::vector<Case> cases = {{10s, false}, {60s, false}, {60s + 1ns, true}, {61s, true}};
  for (const auto& c : cases) {
    const std::vector<SegmentFile> one = {seg("only", kNoon - 5min, kNoon - c.since_write)};
    const Names want = c.counted ? Names{"only"} : Names{};
    EXPECT_EQ(names(select_clip_segments(one, kNoon - 1h, kNoon, 60, kNoon)), want)
        << c.since_write.count();
    // A ring of 0 s puts the cutoff at noon itself, so age holds nothing back and only the
    // finished rule decides.
    EXPECT_EQ(select_expired_segments(one, kNoon, 0, 60), want) << c.since_write.count();
  }
  EXPECT_TRUE(select_clip_segments({}, kNoon - 1h, kNoon, 60, kNoon).empty());
  EXPECT_TRUE(select_expired_segments({}, kNoon, 0, 60).empty());
}

TEST(RingSegments, ClipWindowBoundsAreStrict) {
  // 09:58 .. 10:05 with the window 10:00 to 10:05 (times relative to a 10:00 of kNoon's day).
  const SysTime ten = kNoon - 2h;
  // s0 starts at 09:58 and s7 at 10:05. s1 ends exactly at 10:00 and s7 starts exactly at the
  // window's end, so touching a bound is not an overlap and both stay out.
  const auto list = run_of(ten - 2min, 8, ten + 6min);
  const auto picked = select_clip_segments(list, ten, ten + 5min, 60, kNoon);
  EXPECT_EQ(names(picked), (Names{"s2", "s3", "s4", "s5", "s6"}));
}

TEST(RingSegments, BrokenFilesLeaveTheClipButStillExpire) {
  std::vector<SegmentFile> list = {
      seg("a", kNoon - 20min, kNoon - 19min),
      seg("broken", kNoon - 19min, kNoon - 2min, 2000),
      seg("c", kNoon - 18min, kNoon - 17min),
      seg("newest", kNoon - 1min, kNoon - 1s),
  };
  // The window is 11:41:30 to 11:41:50. "broken" covers that time but is dropped for its size.
  const auto clip = select_clip_segments(list, kNoon - 18min - 30s, kNoon - 18min - 10s, 60, kNoon);
  // "a" now ends where "c" starts, so it overlaps the window.
  EXPECT_EQ(names(clip), (Names{"a"}));
  // The cutoff is 1050 s before noon, 11:42:30. "broken" ends at 11:42, where "c" starts, although
  // it was written until 11:58; "c" itself lasts until "newest" starts at 11:59 and is kept.
  EXPECT_EQ(select_expired_segments(list, kNoon, 17 * 60 + 30, 60), (Names{"a", "broken"}));
}

TEST(RingSegments, LastSegmentEndsAtItsLastWrite) {
  const std::vector<SegmentFile> list = {seg("short", kNoon - 10min, kNoon - 10min + 20s)};
  // The only segment runs from 11:50:00 to its last write at 11:50:20, so a window from 11:50:30
  // misses it, though a full 60 s length would have reached it.
  EXPECT_EQ(names(select_clip_segments(list, kNoon - 10min + 30s, kNoon, 60, kNoon)), Names{});
  EXPECT_EQ(names(select_clip_segments(list, kNoon - 10min + 19s, kNoon, 60, kNoon)),
            Names{"short"});
}

TEST(RingSegments, ExpiryCutoff) {
  struct Case {
    SysTime::duration end_before_noon;
    std::int64_t ring;
    bool expired;
  };
  // The cutoff is inclusive: a 600 s ring drops a segment ending at 11:50:00 and keeps one ending
  // half a second later. In the 0 s case "old" was written at noon itself and still expires, as a
  // segment with a successor needs no wait. The extreme ring values must not wrap around: the
  // largest keeps the file, the smallest drops it.
  const std::vector<Case> cases = {
      {10min, 600, true},
      {10min - 500ms, 600, false},
      {1ns, 0, true},
      {0s, 0, true},
      {10min, std::numeric_limits<std::int64_t>::max(), false},
      {10min, std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const auto& c : cases) {
    // The segment ends where its successor starts; the successor itself is unfinished.
    const SysTime end = kNoon - c.end_before_noon;
    const std::vector<SegmentFile> list = {seg("old", end - 60s, end),
                                           seg("newest", end, kNoon - 1s)};
    EXPECT_EQ(select_expired_segments(list, kNoon, c.ring, 60), c.expired ? Names{"old"} : Names{})
        << c.end_before_noon.count() << " " << c.ring;
  }
}

}  // namespace
}  // namespace hub::vision
