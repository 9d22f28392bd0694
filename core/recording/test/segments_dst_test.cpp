// Runs with TZ=Europe/Berlin (set by CTest): segment names inside the clock changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/recording/segments.hpp"

namespace hub::recording {
namespace {

using std::chrono::sys_days;

SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(std::chrono::year{y} / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(SegmentNamesAcrossClockChanges, AmbiguousGivesTheEarlierInstantAndGapsNone) {
  ASSERT_STREQ(std::getenv("TZ"), "Europe/Berlin");
  const std::pair<const char*, std::optional<SysTime>> cases[] = {
      {"seg-20240115T120000.mp4", utc(2024, 1, 15, 11, 0, 0)},  // CET
      {"seg-20240715T120000.mp4", utc(2024, 7, 15, 10, 0, 0)},  // CEST
      // 27 October 2024: 02:00-03:00 local happens twice; the first (CEST) is earlier.
      {"seg-20241027T023000.mp4", utc(2024, 10, 27, 0, 30, 0)},
      {"seg-20241027T030000.mp4", utc(2024, 10, 27, 2, 0, 0)},
      // 31 March 2024: 02:00-03:00 local does not exist.
      {"seg-20240331T023000.mp4", std::nullopt},
      {"seg-20240331T015959.mp4", utc(2024, 3, 31, 0, 59, 59)},
      {"seg-20240331T030000.mp4", utc(2024, 3, 31, 1, 0, 0)},
  };
  for (auto [name, want] : cases) EXPECT_EQ(parse_segment_start(name), want) << name;
}

// A listing reads many names at once and keeps the zone's offset between them: every start
// must still be the one the name alone gives, on both sides of and inside both clock changes.
TEST(SegmentNamesAcrossClockChanges, AListingReadsEveryNameAsTheNameAloneDoes) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "hub-dst-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::vector<std::string> names;
  for (const auto first :
       {sys_days(std::chrono::year{2024} / 3 / 28), sys_days(std::chrono::year{2024} / 10 / 24)}) {
    // Six days every twenty minutes of local wall-clock time, the changed hours included.
    for (int minute = 0; minute < 6 * 24 * 60; minute += 20) {
      const auto at = first + std::chrono::minutes(minute);
      const auto day = std::chrono::floor<std::chrono::days>(at);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss hms{at - day};
      char name[32];
      std::snprintf(name, sizeof name, "seg-%04d%02u%02uT%02d%02d00.mp4", int{ymd.year()},
                    unsigned{ymd.month()}, unsigned{ymd.day()},
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
      names.push_back(name);
      std::ofstream(dir / name) << "x";
    }
  }
  const std::vector<SegmentFile> listed = list_segments(dir);
  std::size_t in_gaps = 0;
  for (const std::string& name : names) in_gaps += parse_segment_start(name) ? 0 : 1;
  EXPECT_EQ(in_gaps, 3u);  // 02:00, 02:20 and 02:40 on 31 March
  ASSERT_EQ(listed.size(), names.size() - in_gaps);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].file_name);
    EXPECT_EQ(listed[i].start, parse_segment_start(listed[i].file_name));
    if (i > 0) {
      EXPECT_LE(listed[i - 1].start, listed[i].start);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hub::recording
