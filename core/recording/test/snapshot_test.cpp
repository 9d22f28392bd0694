/*
 * Checks how a still picture is taken from the recording directory and how the shared state keeps
 * the last picture and the disk figures. The fixture writes two segments dated by the manual
 * clock, and a fake ffmpeg plays the child process in the way snap() selects. A capture runs on
 * its own thread, which leaves the test free to move the clock while it is in progress. The final
 * test instead calls refresh and read in turn on one state.
 */
#include "core/recording/snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/base/json_write.hpp"
#include "core/platform/fs.hpp"
#include "core/recording/test/fake_ffmpeg.hpp"
#include "core/recording/test/file_times.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

SegmentFile seg(const char* name, SysTime modified) {
  // 9000 bytes is above the 4096 under which a segment may count as broken, so size never decides
  // here.
  return {name, name, 9000, modified, modified};
}

TEST(SnapshotSource, TheSegmentBeforeTheNewestOrALoneFinishedOne) {
  const SysTime now = std::chrono::system_clock::now();
  EXPECT_FALSE(snapshot_source_segment({}, now, 60));
  const std::vector<SegmentFile> one_recent = {seg("a", now - 5s)};
  EXPECT_FALSE(snapshot_source_segment(one_recent, now, 60));
  // Exactly one segment length old is not finished yet; a lone segment has to be older than that.
  const std::vector<SegmentFile> one_exact = {seg("a", now - 60s)};
  EXPECT_FALSE(snapshot_source_segment(one_exact, now, 60));
  const std::vector<SegmentFile> one_old = {seg("a", now - 61s)};
  EXPECT_EQ(snapshot_source_segment(one_old, now, 60)->file_name, "a");
  // All three were modified just now, so the choice rests on position, not on age.
  const std::vector<SegmentFile> three = {seg("a", now), seg("b", now), seg("c", now)};
  EXPECT_EQ(snapshot_source_segment(three, now, 60)->file_name, "b");
}

class Capture : public ::testing::Test {
 protected:
  Capture() {
    env_.set("TZ", "UTC");
    const SysTime now = clock_.system_now();
    // This is the segment before the newest and hence the source of the picture.
    test::write_file(dir() / "seg-20240102T030400.mp4", 9000, now - 3s);
    test::write_file(dir() / "seg-20240102T030402.mp4", 9000, now);
  }
  ~Capture() override { runtime_.stop(); }
  const fs::path& dir() { return segments_.path(); }

  // Starts a capture within 15 s of the manual clock.
  std::future<Result> start() {
    auto op = capture_snapshot_within(ffmpeg_.program(), dir(), 2, 15s, clock_);
    // The lambda is mutable so that it can move the operation out of its capture. The future of
    // std::async blocks in its destructor until the thread ends, so a test has to let its capture
    // finish.
    return std::async(std::launch::async, [this, op = std::move(op)]() mutable {
      return runtime_.block_on(std::move(op));
    });
  }

  hub::testing::ScopedEnv env_;
  test::FakeFfmpeg ffmpeg_;
  hub::testing::TempDir segments_;
  rt::ManualClock clock_;
  rt::Runtime runtime_{1, 1};
};

TEST_F(Capture, APictureIsRenamedIntoPlace) {
  ffmpeg_.snap("jpeg");
  EXPECT_TRUE(start().get());
  // The literal is split after the marker because "fa" are hex digits and would be read as part of
  // the escape.
  EXPECT_EQ(*platform::read_file(dir() / "snapshot.jpg"),
            "\xff\xd8"
            "fakejpeg\xff\xd9");
  EXPECT_FALSE(fs::exists(dir() / "snapshot.jpg.tmp"));
}

TEST_F(Capture, AnExitWithoutAPictureOrWithAnErrorRenamesNothing) {
  // An earlier picture has to survive each of the failures below.
  std::ofstream(dir() / "snapshot.jpg") << "old";
  ffmpeg_.snap("empty");
  EXPECT_EQ(start().get().error(), "抽帧失败（exit code: 0）：没有得到画面");
  std::ofstream(dir() / "snapshot.jpg.tmp") << "";  // an empty picture left by a run
  EXPECT_FALSE(start().get());
  ffmpeg_.snap("fail");
  // The child's error text reaches the message with the login in the address masked.
  EXPECT_EQ(start().get().error(), "抽帧失败（exit code: 1）：[in] bad rtsp://***@cam/s");
  EXPECT_EQ(*platform::read_file(dir() / "snapshot.jpg"), "old");
}

TEST_F(Capture, AtTheLimitTheChildIsKilledAndNothingRenamed) {
  ffmpeg_.snap("hang");
  auto result = start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for the child and for the timeout's sleeper. Moving the clock before the timer is set
  // would wake nobody, and result.get() would then hang.
  while ((ffmpeg_.snap_pid() == 0 || clock_.sleepers() != 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  const int pid = ffmpeg_.snap_pid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(clock_.advance(14s), 0u);
  EXPECT_EQ(clock_.advance(1s), 1u);
  EXPECT_EQ(result.get().error(), "抽帧超时");
  // Signal 0 still succeeds for a zombie, so the loop ends only once the child has been reaped.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(fs::exists(dir() / "snapshot.jpg"));
}

TEST_F(Capture, NoFinishedSegmentNoRun) {
  // The remaining segment was modified at the clock's present time, so it is not older than the 2
  // s length.
  fs::remove(dir() / "seg-20240102T030400.mp4");
  EXPECT_EQ(start().get().error(), "暂无已收尾片段可抽帧");
  EXPECT_EQ(ffmpeg_.snap_pid(), 0);
}

TEST(SnapshotState, RefreshFiguresKeepThePictureAndReply) {
  hub::testing::ScopedEnv env;
  env.set("TZ", "UTC");
  hub::testing::TempDir dir;
  rt::ManualClock clock;
  rt::Runtime runtime{1, 1};
  auto state = new_cratescope_state();
  const SysTime now = clock.system_now();
  test::write_file(dir.path() / "seg-20240102T030400.mp4", 5000, now - 1s);
  test::write_file(dir.path() / "seg-20240102T030500.mp4", 100, now - 3600s);  // broken leftover
  test::write_file(dir.path() / "seg-20240102T030600.mp4", 7000, now);
  base::CratescopeSection section;
  section.disk_cap_gb = 1ULL << 34;
  runtime.block_on(refresh_storage_and_snapshot(dir.path(), section, *state, clock));
  {
    auto s = state->status.read_blocking();
    // 5000 + 7000; the hour-old file of 100 bytes is left out.
    EXPECT_EQ(s->disk_used_bytes, 12000u);
    EXPECT_EQ(s->disk_cap_bytes, UINT64_MAX);
    // Taken from the newest segment's name, not from its modification time.
    EXPECT_EQ(s->last_segment_at,
              std::chrono::sys_days(std::chrono::year{2024} / 1 / 2) + 3h + 6min);
  }
  EXPECT_FALSE(*state->snapshot_cache.read_blocking());
  EXPECT_EQ(
      base::dump_json(snapshot_reply(std::nullopt)),
      R"({"captured_at":null,"detail":"暂无可用画面（录像未启动或刚启动还没生成快照）","image_base64":null})");

  const SysTime taken = std::chrono::sys_days(std::chrono::year{2024} / 1 / 2) + 3h + 120ms;
  test::write_file(dir.path() / "snapshot.jpg", 3, taken);
  runtime.block_on(refresh_storage_and_snapshot(dir.path(), section, *state, clock));
  ASSERT_TRUE(*state->snapshot_cache.read_blocking());
  // The time of the picture is the file's modification time, milliseconds included.
  EXPECT_EQ((*state->snapshot_cache.read_blocking())->captured_at, taken);

  // Deleted or emptied, the file gives way to the kept picture.
  *state->current_segments_dir.write_blocking() = dir.path();
  std::ofstream(dir.path() / "snapshot.jpg") << "";
  auto kept = runtime.block_on(read_snapshot_file(*state));
  ASSERT_TRUE(kept);
  EXPECT_EQ(base::dump_json(snapshot_reply(kept)),
            R"({"captured_at":"2024-01-02T03:00:00.120+00:00","image_base64":"dnZ2"})");
  fs::remove(dir.path() / "snapshot.jpg");
  EXPECT_EQ(runtime.block_on(read_snapshot_file(*state))->jpeg, "vvv");
  runtime.stop();
}

}  // namespace
}  // namespace hub::recording
