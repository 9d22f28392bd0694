// A directory's listing kept from one call to the next must stay what a fresh read of the
// directory gives, whatever changed in it between the calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/recording/segments.hpp"
#include "core/recording/test/file_times.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 03:00 UTC on 2 January 2024, the same moment that seg(0) spells in its name while TZ is UTC.
const SysTime kWritten = std::chrono::sys_days(std::chrono::year{2024} / 1 / 2) + 3h;

// What the directory holds, read afresh without the kept listing.
std::vector<SegmentFile> read_afresh(const fs::path& dir) {
  std::vector<SegmentFile> out;
  std::error_code ec;
  // With the error code overload a missing directory yields no entries instead of throwing, so the
  // expected listing is empty after the directory is removed.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const auto start = parse_segment_start(name);
    struct stat st {};
    // lstat doesn't follow links, so a symlink with a segment's name is left out even if it points
    // to a regular file. A file that vanished after the directory was read is skipped as well.
    if (!start || ::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SegmentFile s;
    s.file_name = name;
    s.path = dir / name;
    s.size_bytes = static_cast<std::uint64_t>(st.st_size);
    s.start = *start;
    // Keeps the fraction of a second as far as SysTime can hold it, because the listings are
    // compared for equality.
    s.modified = SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(std::move(s));
  }
  // Directory iteration has no defined order, so the entries must be sorted before they can be
  // compared.
  std::ranges::sort(out, {}, &SegmentFile::start);
  return out;
}

std::string names_of(const std::vector<SegmentFile>& list) {
  std::string out;
  for (const auto& s : list) out += s.file_name + " " + std::to_string(s.size_bytes) + "; ";
  return out;
}

class KeptListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Segment names carry a local time without a zone. Fixing the zone makes the parsed starts the
    // same on every machine.
    env_.set("TZ", "UTC");
    dir_ = root_.path() / "segments";
    fs::create_directory(dir_);
    // Lies under the same root as the segments folder, so a rename between the two is a plain move
    // within one file system.
    fs::create_directory(root_.path() / "aside");
  }
  // `minute` must stay within 0 to 59 to give a valid time; seg(5) is "seg-20240102T030500.mp4".
  fs::path seg(int minute) const {
    char name[32];
    std::snprintf(name, sizeof name, "seg-20240102T03%02d00.mp4", minute);
    return dir_ / name;
  }
  // Reads the directory twice, so nothing may write to it during the call.
  void expect_as_read(const std::string& step) {
    const auto want = read_afresh(dir_);
    const auto got = list_segments(dir_);
    EXPECT_EQ(got, want) << step << "\n got: " << names_of(got) << "\nwant: " << names_of(want);
  }

  hub::testing::ScopedEnv env_;
  hub::testing::TempDir root_;
  fs::path dir_;
};

TEST_F(KeptListing, FollowsEveryKindOfChange) {
  // Sizes run from 5000 to 5005 and the times lie a minute apart, so entries mixed up between
  // files would show.
  for (int m = 0; m < 6; ++m)
    test::write_file(seg(m), 5000 + m, kWritten + std::chrono::minutes(m));
  const fs::path aside = root_.path() / "aside";
  // Each step works on what the earlier ones left, so the order matters: seg(4) becomes seg(20),
  // seg(5) moves out, and seg(0) must still exist when the symlink to it is made.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"first listing", [] {}},
      {"nothing changed", [] {}},
      {"a new segment", [&] { test::write_file(seg(10), 100, kWritten); }},
      {"the newest grows", [&] { std::ofstream(seg(10), std::ios::app) << std::string(900, 'v'); }},
      {"one is truncated", [&] { fs::resize_file(seg(2), 10); }},
      {"a last write time is set", [&] { test::set_modified(seg(3), kWritten - 1h); }},
      {"one is deleted", [&] { fs::remove(seg(1)); }},
      {"one is renamed to another segment name", [&] { fs::rename(seg(4), seg(20)); }},
      {"one moves out", [&] { fs::rename(seg(5), aside / seg(5).filename()); }},
      {"one moves in",
       [&] {
         // Made outside the listed directory, so that the rename is the one change seen inside it.
         test::write_file(aside / seg(30).filename(), 777, kWritten);
         fs::rename(aside / seg(30).filename(), seg(30));
       }},
      {"one is replaced by a rename over it",
       [&] {
         // Size and time both differ from those of the old seg(0), 5000 bytes and kWritten, so an
         // entry kept from before would not match.
         test::write_file(aside / "new.mp4", 4242, kWritten + 5s);
         fs::rename(aside / "new.mp4", seg(0));
       }},
      {"one becomes a directory",
       [&] {
         fs::remove(seg(3));
         fs::create_directory(seg(3));
       }},
      {"one becomes a symlink",
       [&] {
         fs::remove(seg(2));
         // The target is a regular file, so a listing that followed the link would wrongly show
         // seg(2) again.
         fs::create_symlink(seg(0), seg(2));
       }},
      {"other files come and go",
       [&] {
         test::write_file(dir_ / "snapshot.jpg", 10, kWritten);
         test::write_file(dir_ / "seg-20240102T030000.mp4.tmp", 10, kWritten);
         fs::remove(dir_ / "snapshot.jpg");
       }},
      {"the directory is replaced by another of the same name",
       [&] {
         // The path stays the same but the directory behind it is new; a listing tied to the old
         // directory would miss seg(40).
         fs::remove_all(dir_);
         fs::create_directory(dir_);
         test::write_file(seg(40), 64, kWritten);
       }},
      {"the directory goes", [&] { fs::remove_all(dir_); }},
      {"and comes back",
       [&] {
         fs::create_directory(dir_);
         test::write_file(seg(50), 65, kWritten);
       }},
      {"the directory is moved away and another put in its place",
       [&] {
         // Unlike the removal above, the old directory lives on under another name with its
         // segment still inside, and that segment must not show up here.
         fs::rename(dir_, aside / "old");
         fs::create_directory(dir_);
         test::write_file(seg(51), 66, kWritten);
       }},
  };
  for (const auto& [step, change] : steps) {
    change();
    expect_as_read(step);
  }
}

TEST_F(KeptListing, NamesAreReadAgainInANewZone) {
  test::write_file(seg(0), 5000, kWritten);
  expect_as_read("in UTC");
  env_.set("TZ", "Asia/Shanghai");
  expect_as_read("in Shanghai");
  // The file is untouched, but 03:00 in Shanghai, eight hours ahead of UTC, is 19:00 UTC on the
  // day before.
  EXPECT_EQ(list_segments(dir_).at(0).start, kWritten - 8h);
}

// Every spelling of the directory, and the listings without paths or over a pool, read the
// one kept listing.
TEST_F(KeptListing, EverySpellingAndFormSeesTheSameChanges) {
  test::write_file(seg(0), 5000, kWritten);
  (void)list_segments(dir_);
  // Added after a listing was already kept, so the other spelling has to report two segments, not
  // one.
  test::write_file(seg(1), 6000, kWritten);
  const auto want = read_afresh(dir_);
  EXPECT_EQ(list_segments(dir_.string() + "/").size(), want.size());
  boost::asio::thread_pool pool(2);
  // Both lists are built before the loop body runs, one without the pool and one with it.
  for (auto list : {list_segment_entries(dir_), list_segment_entries(dir_, pool)}) {
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(list[i].path.empty());
      EXPECT_EQ(list[i].file_name, want[i].file_name);
      EXPECT_EQ(list[i].size_bytes, want[i].size_bytes);
    }
  }
  fs::remove(seg(0));
  EXPECT_EQ(list_segments(dir_.string() + "/.").size(), 1u);
}

// More directories than are kept at once, listed in turn, each changed between its listings.
TEST_F(KeptListing, ManyDirectoriesInTurn) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 40; ++i) {
    dirs.push_back(root_.path() / ("d" + std::to_string(i)));
    fs::create_directory(dirs.back());
  }
  // A round adds one segment to each directory, so round 2 expects three. Between two listings of
  // the same directory the other 39 are listed. The size 4096 + i tells the directories apart.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seg-20240102T03%02d00.mp4", round);
      test::write_file(dirs[i] / name, 4096 + i, kWritten);
      EXPECT_EQ(list_segments(dirs[i]), read_afresh(dirs[i])) << dirs[i] << " round " << round;
    }
  }
}

// The recorder, the ingest and the pass list from pool threads at once, while ffmpeg writes.
TEST_F(KeptListing, ListingsFromManyThreadsWhileTheDirectoryChanges) {
  const fs::path other = root_.path() / "aside";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int m = 0; m < 60; ++m) {
      test::write_file(seg(m), 5000 + m, kWritten);
      // m / 2 is at most m, so the file was already written. The twenty removals hit different
      // minutes (0, 1, 3, 4, 6 and so on), which leaves forty segments.
      if (m % 3 == 0) fs::remove(seg(m / 2));
      test::write_file(other / seg(m).filename(), 10, kWritten);
    }
    done = true;
  });
  boost::asio::thread_pool pool(2);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!done) {
        // Threads 0 and 2 list the two directories with paths, while 1 and 3 share the pool for
        // the entries of dir_.
        const auto list =
            t % 2 == 0 ? list_segments(t < 2 ? dir_ : other) : list_segment_entries(dir_, pool);
        // The contents change during the read, so just the order can be checked here; the full
        // comparison waits until all threads are joined.
        EXPECT_TRUE(std::ranges::is_sorted(list, {}, &SegmentFile::start));
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  expect_as_read("after the writer stopped");
  EXPECT_EQ(list_segments(other), read_afresh(other));
}

// More notices than the system queues, or than names are worth keeping: the listing is read
// again in full, and a change whose notice was lost is still in it.
TEST_F(KeptListing, FloodsOfNoticesReadTheDirectoryAgain) {
  // The default stays in use where the file can't be opened.
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  const std::pair<const char*, std::function<void()>> floods[] = {
      {"two files written in turn until the queue overflows",
       [&] {
         std::ofstream a(dir_ / "a"), b(dir_ / "b");
         // inotify merges an event with an identical one just before it, so the writes alternate
         // between two files and are flushed one by one. For a limit of 16384 the loop makes 8194
         // rounds, or 16388 writes.
         for (int i = 0; i <= queued / 2 + 1; ++i) {
           a << 'x' << std::flush;
           b << 'x' << std::flush;
         }
       }},
      {"thousands of names made",
       [&] {
         for (int i = 0; i < 5000; ++i) std::ofstream(dir_ / ("x" + std::to_string(i)));
       }},
  };
  int minute = 0;
  for (const auto& [flood, make] : floods) {
    test::write_file(seg(minute++), 5000, kWritten);
    expect_as_read(std::string("before ") + flood);
    make();
    // Written right behind the flood, when its own notices may no longer fit in the queue; the
    // listing must show it all the same.
    test::write_file(seg(minute++), 6000, kWritten);
    expect_as_read(std::string("after ") + flood);
  }
}

}  // namespace
}  // namespace hub::recording
