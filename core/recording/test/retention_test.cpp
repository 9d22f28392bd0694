#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "core/recording/segments.hpp"

namespace hub::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const SysTime kNow = std::chrono::sys_days(std::chrono::year{2024} / 6 / 1) + 12h;

// Segments an hour apart; `age_h` is how long ago each started, oldest first. Each was last
// written when the next began (the newest a minute after its start).
std::vector<SegmentFile> ring(std::vector<std::pair<int, std::uint64_t>> age_h_and_size) {
  std::vector<SegmentFile> out;
  for (const auto& [age, size] : age_h_and_size) {
    SegmentFile s;
    s.start = kNow - std::chrono::hours(age);
    s.modified = s.start + 60s;
    s.file_name = "seg-" + std::to_string(age) + "h.mp4";
    s.size_bytes = size;
    out.push_back(s);
  }
  return out;
}

TEST(PlanRetention, AgeCapProtectionAndTheGuardedSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> segments;
    std::unordered_set<std::string> protected_names;
    std::int64_t ring_hours;
    std::uint64_t cap;
    RetentionPlan want;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {}, 72, kGiB, {{}, 0, false}},
      {"protected old segment stays, counts",
       {{100, 10}, {99, 20}, {1, 5}},
       {"seg-100h.mp4"},
       72,
       kGiB,
       {{"seg-99h.mp4"}, 10, false}},
      {"cap pass, oldest first, to at most the cap",
       {{5, kGiB}, {4, kGiB}, {3, kGiB}, {2, 100}, {1, kGiB - 100}},
       {},
       72,
       kGiB,
       {{"seg-5h.mp4", "seg-4h.mp4", "seg-3h.mp4"}, 0, false}},
      {"aged first, then the cap adds the oldest others",
       {{80, kGiB}, {10, kGiB}, {9, kGiB}, {2, 10}},
       {},
       72,
       kGiB,
       {{"seg-80h.mp4", "seg-10h.mp4", "seg-9h.mp4"}, 0, false}},
      {"protected above the cap: every unprotected one goes",
       {{9, 150 * kGiB}, {8, 10}, {7, 10}},
       {"seg-9h.mp4"},
       72,
       100 * kGiB,
       {{"seg-8h.mp4", "seg-7h.mp4"}, 150 * kGiB, true}},
      {"ring 0 leaves the age rule out", {{100, 10}, {1, 10}}, {}, 0, kGiB, {{}, 0, false}},
      {"negative ring leaves the age rule out", {{100, 10}, {1, 10}}, {}, -5, kGiB, {{}, 0, false}},
      {"cutoff outside the date range", {{100, 10}}, {}, INT64_MAX, kGiB, {{}, 0, false}},
      {"cap 0 leaves the cap rule out",
       {{100, 10}, {5, 10}, {1, 10}},
       {},
       72,
       0,
       {{"seg-100h.mp4"}, 0, false}},
      {"cap 0 and ring 0 delete nothing", {{100, kGiB}, {1, kGiB}}, {}, 0, 0, {{}, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = ring(c.segments);
    EXPECT_EQ(plan_retention(list, c.protected_names, kNow, c.ring_hours, c.cap, 60), c.want);
  }
}

TEST(PlanRetention, TheSegmentFfmpegStillWritesIsSparedUntilItRestsAMinute) {
  auto list = ring({{5, 2 * kGiB}, {0, 2 * kGiB}});
  list.back().modified = kNow - 30s;
  EXPECT_EQ(plan_retention(list, {}, kNow, 72, kGiB, 60).delete_names,
            std::vector<std::string>{"seg-5h.mp4"});
  list.back().modified = kNow + 2s;  // a clock a little ahead
  EXPECT_EQ(plan_retention(list, {}, kNow, 72, kGiB, 60).delete_names,
            std::vector<std::string>{"seg-5h.mp4"});
  list.back().modified = kNow - 61s;  // stopped: the cap may take it
  EXPECT_EQ(plan_retention(list, {}, kNow, 72, kGiB, 60).delete_names,
            (std::vector<std::string>{"seg-5h.mp4", "seg-0h.mp4"}));
}

// After the clock went back, the segment begun while it was ahead carries the newest name; the
// one ffmpeg writes now sorts before it and must still be spared.
TEST(PlanRetention, AfterTheClockWentBackTheSegmentWrittenNowIsSpared) {
  auto list = ring({{5, kGiB}, {0, kGiB}});
  list.back().modified = kNow - 1s;  // written now, named by the real clock
  SegmentFile ahead;
  ahead.file_name = "seg-ahead.mp4";
  ahead.start = kNow + 4min;  // named 4 min ahead, last written before the step back
  ahead.modified = kNow - 20s;
  ahead.size_bytes = kGiB;
  list.push_back(ahead);
  EXPECT_EQ(plan_retention(list, {}, kNow, 72, kGiB, 10).delete_names,
            (std::vector<std::string>{"seg-5h.mp4", "seg-ahead.mp4"}));
}

}  // namespace
}  // namespace hub::recording
