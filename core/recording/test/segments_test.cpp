/*
 * Checks how segment names turn into instants, how a directory is listed, and what is worked out
 * from file times and sizes: broken leftovers, end times, the segment at an instant, the wait
 * before a restart and the storage estimate. Names hold local time, so the fixture fixes TZ to UTC
 * and gives each test its own directory. The listing tests write files with chosen sizes and
 * modification times, then use one form of the listing as the reference for the others. The
 * remaining tests build their values by hand and need no files.
 */
#include "core/recording/segments.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/recording/test/file_times.hpp"
#include "core/rt/runtime.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;

// Builds the expected instants by calendar arithmetic alone, independent of TZ and of the parser
// under test. Fields are not range-checked: an hour of 24 would run on into the next day.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(std::chrono::year{y} / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

class Segments : public ::testing::Test {
 protected:
  // Has to come before a name is parsed: a name carries no zone, so the same name means another
  // instant elsewhere.
  void SetUp() override { env_.set("TZ", "UTC"); }
  hub::testing::ScopedEnv env_;
  hub::testing::TempDir dir_;
};

TEST_F(Segments, NamesParseExactly) {
  // Bad names are refused, never adjusted to a near date. 29 February passes in 2024 and fails in
  // 2023, hour 24 does not roll over, the prefix is case-sensitive, and one digit too many or a
  // letter among the digits is enough to refuse.
  const std::pair<const char*, std::optional<SysTime>> cases[] = {
      {"seg-20240102T030405.mp4", utc(2024, 1, 2, 3, 4, 5)},
      {"seg-20240229T235959.mp4", utc(2024, 2, 29, 23, 59, 59)},
      {"SEG-20240102T030405.mp4", std::nullopt},
      {"seg-20240102T030405.mp4.tmp", std::nullopt},
      {"seg-2024-01-02.mp4", std::nullopt},
      {"seg-20240102T0304051.mp4", std::nullopt},
      {"seg-20230229T000000.mp4", std::nullopt},
      {"seg-20240102T240000.mp4", std::nullopt},
      {"seg-2024010203040x.mp4", std::nullopt},
      {"seg-.mp4", std::nullopt},
  };
  for (auto [name, want] : cases) EXPECT_EQ(parse_segment_start(name), want) << name;
}

TEST_F(Segments, ListingKeepsRegularSegmentFilesInStartOrder) {
  const fs::path d = dir_.path();
  const SysTime m = utc(2024, 1, 2, 3, 10, 0);
  test::write_file(d / "seg-20240102T030500.mp4", 5000, m);
  // Written second but starting earlier, so the expected order can only come from the start times.
  // The extra 1500 ms checks that the fraction of a second in the modification time survives.
  test::write_file(d / "seg-20240102T030405.mp4", 10, m + 1500ms);
  test::write_file(d / "SEG-20240102T030405.mp4", 1, m);
  test::write_file(d / "seg-20240102T030405.mp4.tmp", 1, m);
  test::write_file(d / "snapshot.jpg", 1, m);
  // Both this directory and the link below have valid segment names. The link even points to a
  // real segment, so the listing has to judge the entry itself, not its target.
  fs::create_directory(d / "seg-20240102T030600.mp4");
  fs::create_symlink(d / "seg-20240102T030500.mp4", d / "seg-20240102T030700.mp4");

  const auto list = list_segments(d);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file_name, "seg-20240102T030405.mp4");
  EXPECT_EQ(list[0].path, d / "seg-20240102T030405.mp4");
  EXPECT_EQ(list[0].size_bytes, 10u);
  EXPECT_EQ(list[0].start, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(list[0].modified, m + 1500ms);
  EXPECT_EQ(list[1].file_name, "seg-20240102T030500.mp4");
  // A missing directory, or a path that is a file, gives an empty list rather than an exception.
  EXPECT_TRUE(list_segments(d / "missing").empty());
  EXPECT_TRUE(list_segments(d / "snapshot.jpg").empty());
}

// The path of an entry is the directory as given joined with its name, written as `dir / name`
// writes it, whichever way the directory was spelled.
TEST_F(Segments, EntryPathsJoinTheDirectoryAsGiven) {
  const fs::path d = dir_.path();
  test::write_file(d / "seg-20240102T030405.mp4", 5000, utc(2024, 1, 2, 3, 5, 0));
  const fs::path spellings[] = {d, d.string() + "/", d / ".", d.string() + "//",
                                fs::relative(d, fs::current_path())};
  for (const fs::path& dir : spellings) {
    SCOPED_TRACE(dir.string());
    const auto list = list_segments(dir);
    ASSERT_EQ(list.size(), 1u);
    // Compared as strings, because path equality goes element by element and would hide a doubled
    // slash.
    EXPECT_EQ(list[0].path.native(), (dir / "seg-20240102T030405.mp4").native());
  }
}

// The listing without paths is the same listing, in the same order, entry for entry.
TEST_F(Segments, EntriesWithoutPathsAreTheListing) {
  const fs::path d = dir_.path();
  const SysTime m = utc(2024, 1, 2, 12, 0, 0);
  // Made out of start order, and more than a few, so that the order is the sort's.
  for (int i : {7, 3, 11, 0, 5, 9, 1, 10, 4, 8, 2, 6}) {
    // Adding 10 keeps the hour at two digits, 10 to 21, as the name format needs. Size and time
    // differ for each file, so mixed-up entries would show.
    test::write_file(d / ("seg-20240102T" + std::to_string(10 + i) + "0000.mp4"),
                     static_cast<std::size_t>(1000 + i), m + std::chrono::seconds(i));
  }
  test::write_file(d / "seg-20240102T030405.mp4.tmp", 1, m);
  fs::create_directory(d / "seg-20240102T030600.mp4");
  fs::create_symlink(d / "seg-20240102T100000.mp4", d / "seg-20240102T030700.mp4");

  auto want = list_segments(d);
  ASSERT_EQ(want.size(), 12u);
  // Entries from list_segment_entries carry no path, so the reference drops its paths before the
  // comparison.
  for (SegmentFile& s : want) s.path.clear();
  EXPECT_EQ(list_segment_entries(d), want);
  EXPECT_TRUE(std::is_sorted(want.begin(), want.end(),
                             [](const auto& a, const auto& b) { return a.start < b.start; }));
  EXPECT_TRUE(list_segment_entries(d / "missing").empty());
}

// Shared out over a pool, the listing is the same one, entry for entry: enough entries for
// several turns, with files, directories and links that are not segments among them.
TEST_F(Segments, ListingOverAPoolIsTheListing) {
  const fs::path d = dir_.path();
  const SysTime m = utc(2024, 1, 2, 12, 0, 0);
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-20240102T%02d%02d%02d.mp4", i / 3600, (i / 60) % 60,
                  i % 60);
    // Hits 5, 102, 199 and so on up to 684, which makes 8 directories. The links below fall on 7,
    // 96 and so on up to 630, also 8, and no index is in both sets.
    if (i % 97 == 5) {
      fs::create_directory(d / name);
    } else if (i % 89 == 7) {
      // The target is the file for index 0, which neither condition catches, so the link is not
      // dangling.
      fs::create_symlink(d / "seg-20240102T000000.mp4", d / name);
    } else {
      test::write_file(d / name, static_cast<std::size_t>(i), m + std::chrono::seconds(i));
    }
  }
  test::write_file(d / "seg-20240102T030405.mp4.tmp", 1, m);
  boost::asio::thread_pool pool(3);
  const auto want = list_segment_entries(d);
  // 684 files remain. The one for index 0 has size 0 and still counts: listing does not filter by
  // size.
  EXPECT_EQ(want.size(), 700u - 8u - 8u);
  EXPECT_EQ(list_segment_entries(d, pool), want);
  EXPECT_TRUE(list_segment_entries(d / "missing", pool).empty());
  pool.join();
}

// A coroutine's listing, made on a pool or, without one, where it runs: the same listing.
TEST_F(Segments, ListingFromACoroutineIsTheListing) {
  const fs::path d = dir_.path();
  const SysTime m = utc(2024, 1, 2, 12, 0, 0);
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-20240102T00%02d%02d.mp4", i / 60, i % 60);
    test::write_file(d / name, static_cast<std::size_t>(i), m + std::chrono::seconds(i));
  }
  const auto want = list_segments(d);
  ASSERT_EQ(want.size(), 300u);
  boost::asio::thread_pool pool(2);
  rt::Runtime runtime{1, 1};
  // A null pool is a valid argument: the listing is then made where the coroutine runs.
  for (boost::asio::thread_pool* on : {&pool, static_cast<boost::asio::thread_pool*>(nullptr)}) {
    SCOPED_TRACE(on != nullptr ? "on a pool" : "in place");
    EXPECT_EQ(runtime.block_on(list_segments_on(on, d)), want);
    EXPECT_TRUE(runtime.block_on(list_segments_on(on, d / "missing")).empty());
  }
  runtime.stop();
  pool.join();
}

// Starts a second apart up to decades apart, written out of order: the listing is in start
// order whatever span its starts cover.
TEST_F(Segments, ListingOrdersStartsOfEverySpan) {
  const fs::path d = dir_.path();
  // Already in start order, so this list is also the expected result.
  const std::vector<std::string> names = {"seg-19991231T235959.mp4", "seg-20000101T000000.mp4",
                                          "seg-20000101T000001.mp4", "seg-20000101T000100.mp4",
                                          "seg-20000101T010000.mp4", "seg-20000102T000000.mp4",
                                          "seg-20000301T000000.mp4", "seg-20010101T000000.mp4",
                                          "seg-20240229T120000.mp4", "seg-20991231T235959.mp4"};
  for (int i : {6, 0, 9, 3, 7, 1, 5, 8, 2, 4}) {
    // All files share one size and modification time, so only the names can put them in order.
    test::write_file(d / names[static_cast<std::size_t>(i)], 5000, utc(2024, 1, 2, 3, 0, 0));
  }
  std::vector<std::string> got;
  for (const SegmentFile& s : list_segment_entries(d)) got.push_back(s.file_name);
  EXPECT_EQ(got, names);
  // One entry alone, and all of one start's second.
  const fs::path one = d / "one";
  // With a single entry the first and the last start are the same, a span of zero.
  fs::create_directory(one);
  test::write_file(one / names[4], 5000, utc(2024, 1, 2, 3, 0, 0));
  ASSERT_EQ(list_segments(one).size(), 1u);
  EXPECT_EQ(list_segments(one)[0].file_name, names[4]);
}

// A leftover is broken only if it is under 4096 bytes and was last modified more than 60 s ago. At
// exactly 60 s it is kept, 1 ms later it is not; a file of 4096 bytes is kept at any age tried
// here.
TEST_F(Segments, BrokenLeftoversAndUsableOnes) {
  const SysTime now = utc(2024, 1, 2, 10, 0, 0);
  struct Case {
    std::uint64_t size;
    // Negative for a file modified after `now`, as when the clock was set back; such a file is not
    // broken even when empty.
    std::chrono::milliseconds age;
    bool broken;
  };
  const Case cases[] = {
      {4095, 61s, true},    {4095, 60s, false}, {4095, 60001ms, true},
      {4096, 3600s, false}, {0, -5s, false},
  };
  std::vector<SegmentFile> all;
  for (const Case& c : cases) {
    SegmentFile s{"seg", "seg", c.size, now - 1h, now - c.age};
    EXPECT_EQ(is_broken_segment(s, now, 60), c.broken) << c.size << " " << c.age.count();
    all.push_back(s);
  }
  // Five cases less the two broken ones.
  EXPECT_EQ(usable_segments(all, now, 60).size(), 3u);
}

TEST_F(Segments, EndTimesAndTheSegmentAtAnInstant) {
  const SysTime t0 = utc(2024, 1, 2, 10, 0, 0);
  SegmentFile a{"a", "a", 9000, t0, t0 + 20s};
  // Without a following segment the end is the modification time, but at most the nominal length
  // after the start: 20 s stays 20 s, while 90 s is cut to 60 s.
  EXPECT_EQ(segment_end_time(a, nullptr, 60), t0 + 20s);
  a.modified = t0 + 90s;
  EXPECT_EQ(segment_end_time(a, nullptr, 60), t0 + 60s);
  const SegmentFile b{"b", "b", 9000, t0 + 60s, t0 + 70s};
  EXPECT_EQ(segment_end_time(a, &b, 60), t0 + 60s);

  const std::vector<SegmentFile> list = {a, b};
  struct Case {
    SysTime t;
    const char* want;
    double offset;
  };
  // A segment covers its start but not its end: t0 + 60 s already belongs to b, and t0 + 70 s,
  // where b ends, to none. Offsets are cut to whole milliseconds, so 59,999 µs gives 0.059 and not
  // 0.060.
  const Case cases[] = {
      {t0, "a", 0.0},       {t0 + 59999us, "a", 0.059}, {t0 + 60s, "b", 0.0},
      {t0 + 69s, "b", 9.0}, {t0 + 70s, nullptr, 0},     {t0 - 1s, nullptr, 0},
  };
  for (const Case& c : cases) {
    auto got = locate_segment_at(list, c.t, 60);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.file_name, c.want);
    EXPECT_DOUBLE_EQ(got->second, c.offset);
  }
}

// Names resolve to one second, so a recorder started within the second of an existing segment
// would produce the same name. The wait is what remains of that second: at 250 ms into it, 750 ms.
TEST(SegmentRestart, WaitsOnlyInASecondASegmentBegan) {
  const SysTime newest = utc(2024, 5, 1, 8, 15, 30);
  const std::vector<SegmentFile> ring = {{"seg-20240501T081528.mp4", {}, 0, newest - 2s, newest},
                                         {"seg-20240501T081530.mp4", {}, 0, newest, newest}};
  struct Case {
    SysTime now;
    std::chrono::nanoseconds wait;
  };
  // The last but one case: the clock went back into an older segment's second.
  const Case cases[] = {
      {newest, 1s},       {newest + 250ms, 750ms},      {newest + 999ms, 1ms}, {newest + 1s, 0s},
      {newest - 1ms, 0s}, {newest - 2s + 400ms, 600ms}, {newest + 5s, 0s},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(wait_past_newest_segment(ring, c.now), c.wait) << (c.now - newest).count();
  }
  EXPECT_EQ(wait_past_newest_segment({}, newest), 0s);
}

TEST(StorageEstimate, ComputedMeasuredAndGuarded) {
  StorageEstimateInput in;
  in.width = 1280;
  in.height = 720;
  in.fps = 30;
  in.segment_seconds = 60;
  in.cap_bytes = 100ULL << 30;
  in.free_bytes = 1ULL << 50;
  in.ring_hours = 72;
  // Two sizes are not enough to measure from, so the rate is computed from the picture format.
  in.sizes = {1, 2};
  in.count = 2;
  auto e = estimate_recording_storage(in);
  EXPECT_FALSE(e.measured);
  // 1280 x 720 x 30 is 27,648,000 pixels a second; at 0.07 bit each that is 241,920 bytes a
  // second, times 3600.
  EXPECT_NEAR(e.bytes_per_hour, 870'912'000.0, 1e-3);
  EXPECT_EQ(e.recommended_ring_hours, 72u);
  EXPECT_FALSE(e.low_space);
  EXPECT_FALSE(e.retention_unreachable_cap);

  in.sizes = {0, 0, 0};
  in.count = 3;
  EXPECT_FALSE(estimate_recording_storage(in).measured);  // files just created say nothing

  in.sizes = {100, 200, 300};
  in.count = 5;
  e = estimate_recording_storage(in);
  EXPECT_TRUE(e.measured);
  // The divisor is the three sizes given, not the count of 5: 600 bytes over 180 s make 12,000
  // bytes an hour.
  EXPECT_DOUBLE_EQ(e.bytes_per_hour, 600.0 * 3600 / (60.0 * 3));
  EXPECT_EQ(e.recommended_ring_hours, 720u);

  in.sizes = {};
  in.count = 0;
  // No sizes and no width give a rate of zero. The estimate must not divide by it: it falls back
  // to 24 hours and reports the retention as reachable.
  in.width = 0;
  in.used_bytes = 86;
  in.cap_bytes = 100;
  e = estimate_recording_storage(in);
  EXPECT_EQ(e.bytes_per_hour, 0);
  EXPECT_EQ(e.recommended_ring_hours, 24u);
  EXPECT_TRUE(e.cap_nearly_full);
  EXPECT_FALSE(e.low_space);
  EXPECT_FALSE(e.retention_unreachable);

  in = {};
  in.width = 1280;
  in.height = 720;
  in.fps = 30;
  in.free_bytes = 1'000'000'000;
  in.cap_bytes = 1ULL << 40;
  in.ring_hours = 2;
  e = estimate_recording_storage(in);
  EXPECT_TRUE(e.low_space);
  EXPECT_TRUE(e.retention_unreachable);  // 2 h need 1.74 GB, more than the free space
  // The cap of 1 TiB easily holds the two hours, so only the flag for free space is set.
  EXPECT_FALSE(e.retention_unreachable_cap);
  EXPECT_FALSE(e.cap_nearly_full);
}

}  // namespace
}  // namespace hub::recording
