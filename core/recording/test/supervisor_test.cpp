/*
 * Runs the recorder supervisor against a fake ffmpeg whose plan says how each run ends, and checks
 * statuses, pauses, breakers, logs and child cleanup. A test prepares the plan and section_, calls
 * start(), then alternates finish_run(n), which moves the manual clock until the end of that run
 * is noticed, with pause_seconds(), which uses up the back-off and so lets the next run begin. The
 * children are real processes, so the tests also wait in real time between clock steps. The tests
 * at the end call the stderr reader, the breaker counter and the fingerprint helpers directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/recording/recorder.hpp"
#include "core/recording/test/fake_ffmpeg.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A camera list with fixed devices.
struct FixedCameras final : CameraLister {
  // Read by list() without a lock, so tests change it only while no supervisor is running.
  std::vector<VideoDevice> devices;
  std::vector<VideoDevice> list() override { return devices; }
};

using hub::testing::wait_until;

// Signal 0 only asks whether the process exists. A zombie still exists, so true means reaped as
// well as ended, and an error other than ESRCH does not count as gone.
bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    env_->clock = &clock_;
    env_->cameras = cameras_;
    section_.enabled = true;
    // A source that needs neither a camera nor an address, so tests that don't set another type
    // get straight to ffmpeg.
    section_.source_type = "lavfi";
    section_.segments_dir = (home_.root() / "rec").string();
    section_.segment_seconds = 2;
  }
  ~Supervisor() override {
    task_.abort();
    runtime_.stop();
  }

  void start(std::optional<CameraCredential> credential = std::nullopt) {
    task_ = rt::spawn(runtime_.executor(),
                      run_recorder_supervisor(section_, std::move(credential), state_, env_));
  }
  RecorderStatus status() { return *state_->status.read_blocking(); }

  // Lets run `n` (1-based) start, end, and the supervisor reach its next sleep or its end.
  RecorderStatus finish_run(std::size_t n) {
    // Recording is shown from the start until a poll after the end notices it.
    EXPECT_TRUE(wait_until([&] {
      // The three conditions together say that child n was started and the supervisor sits in its
      // poll sleep. The pid count alone would be true before the status is written.
      return task_.is_finished() || (ffmpeg_.pids().size() >= n && clock_.sleepers() == 1 &&
                                     status().state == RecorderState::Recording);
    }));
    // The child may still be alive at a poll, so the clock moves one 5 s poll at a time until the
    // status changes. On return the back-off has begun but none of it has passed, which
    // pause_seconds() relies on.
    for (;;) {
      const RecorderStatus s = status();
      if (task_.is_finished() || s.state != RecorderState::Recording) return s;
      clock_.advance(5s);
      EXPECT_TRUE(wait_until([&] { return clock_.sleepers() == 1 || task_.is_finished(); }));
    }
  }

  // The pause of the back-off just entered, in whole seconds.
  int pause_seconds() {
    // Goes second by second, because the step that first wakes the sleeper gives the length. 60 s
    // is the longest back-off, so -1 means that nothing woke. Waking the sleeper also starts the
    // next run.
    for (int s = 1; s <= 60; ++s) {
      if (clock_.advance(1s) == 1) return s;
    }
    return -1;
  }

  hub::testing::TempHome home_;
  test::FakeFfmpeg ffmpeg_;
  rt::ManualClock clock_;
  std::shared_ptr<FixedCameras> cameras_ = std::make_shared<FixedCameras>();
  std::shared_ptr<RecorderEnv> env_ = std::make_shared<RecorderEnv>();
  std::shared_ptr<CratescopeState> state_ = new_cratescope_state();
  base::CratescopeSection section_;
  rt::Runtime runtime_{2, 1};
  rt::Task task_;
};

TEST_F(Supervisor, QuickFailuresPauseThreeSixTwelveAndTurnIntoAnError) {
  hub::testing::LogCapture log("recording");
  // The last entry of a plan repeats, so this one serves every run.
  ffmpeg_.plan({"exit 1 boom"});
  start();
  ASSERT_TRUE(wait_until([&] { return status().state == RecorderState::Recording; }));
  EXPECT_EQ(status().detail, "正在录像");
  EXPECT_EQ(*state_->current_segments_dir.read_blocking(), home_.root() / "rec");
  EXPECT_TRUE(fs::is_directory(home_.root() / "rec"));
  const std::pair<RecorderState, int> want[] = {
      {RecorderState::Stopped, 3}, {RecorderState::Stopped, 6}, {RecorderState::Error, 12}};
  for (std::size_t run = 1; run <= 3; ++run) {
    // Read before pause_seconds(), which starts the next run and lets the status change.
    const RecorderStatus s = finish_run(run);
    EXPECT_EQ(s.state, want[run - 1].first) << run;
    EXPECT_EQ(
        s.detail,
        "录像进程意外退出（exit code: 1）：录像进程异常退出，将自动重启（ffmpeg 报错：boom）");
    EXPECT_EQ(pause_seconds(), want[run - 1].second) << run;
  }
  EXPECT_EQ(log.count("cratescope: ffmpeg 录像已启动（源 lavfi）"), 3u);
  // The pause in the log belongs to the count beside it: two failures in a row, 6 s.
  EXPECT_EQ(log.count("cratescope: ffmpeg 退出（连续失败 2），6s 后重启"), 1u);
}

TEST_F(Supervisor, InputBreakerTripsAtFiveAndLatchesTheFingerprint) {
  hub::testing::LogCapture log("recording");
  // An abnormal end between them neither clears nor counts; a busy device clears both.
  ffmpeg_.plan({"exit 1 Permission denied", "exit 1 Permission denied", "exit 1 Device busy",
                "exit 1 Permission denied", "exit 1 odd", "exit 1 Permission denied"});
  start();
  // Runs 1 and 2 count to two and the busy device in run 3 resets that. Run 4 counts one, run 5
  // counts nothing, and runs 6 to 8 reach four, one short of the limit. Run 9 is the fifth.
  for (std::size_t run = 1; run <= 8; ++run) {
    finish_run(run);
    ASSERT_FALSE(task_.is_finished()) << run;
    (void)pause_seconds();
  }
  const RecorderStatus s = finish_run(9);
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  // No tenth child: the supervisor ends instead of pausing.
  EXPECT_EQ(ffmpeg_.pids().size(), 9u);
  EXPECT_EQ(s.state, RecorderState::Error);
  EXPECT_EQ(status().detail,
            "录像进程意外退出（exit code: 1）：" +
                std::string(recorder_exit_hint(RecorderExitKind::PermissionDenied)) +
                "，将自动重启（ffmpeg 报错：Permission denied）（已连续 5 "
                "次同类失败，先停下不再自动重试，"
                "避免系统反复弹授权窗——处理好后把打包录像关掉再打开即可恢复）");
  // The latch gets the fingerprint of the section and credential this supervisor was started with.
  EXPECT_EQ(*state_->fingerprint_latch.read_blocking(),
            recording_fingerprint(section_, std::nullopt));
  EXPECT_EQ(log.count("cratescope: 权限/输入结束类失败连续 5 次，熔断停拉（指纹闩已置）"), 1u);
}

TEST_F(Supervisor, ARunOfTwoMinutesCountsAsTheFirstFailureAgain) {
  ffmpeg_.plan({"exit 1 Permission denied", "exit 1 Permission denied", "exit 1 Permission denied",
                "exit 1 Permission denied", "hangpd", "exit 1 Permission denied"});
  start();
  // Four failures of the same class, one short of the breaker.
  for (std::size_t run = 1; run <= 4; ++run) {
    finish_run(run);
    (void)pause_seconds();
  }
  // The marker file shows that the child has written its message; killed any earlier, it could end
  // without the text that classifies the failure.
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(ffmpeg_.dir() / "said") && clock_.sleepers() == 1; }));
  clock_.advance(125s);  // one poll wake-up; the run is 125 s old now
  // Waits until the supervisor has polled at 125 s and gone back to sleep, so the kill comes after
  // a run of more than two minutes.
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  ::kill(ffmpeg_.pids().back(), SIGKILL);
  const RecorderStatus s = finish_run(5);
  // Had the counters not been cleared, this end would have been the fifth in a row.
  EXPECT_FALSE(task_.is_finished());
  EXPECT_EQ(s.state, RecorderState::Stopped);
  EXPECT_EQ(s.detail, "录像进程意外退出（signal: 9）：" +
                          std::string(recorder_exit_hint(RecorderExitKind::PermissionDenied)) +
                          "，将自动重启（ffmpeg 报错：Permission denied）");
  // The pause of a first failure; a fifth in a row would have given 48 s.
  EXPECT_EQ(pause_seconds(), 3);
}

TEST_F(Supervisor, StderrTailKeepsFortyLinesAndIsLoggedMasked) {
  // The stderr tail is logged under another name than the supervisor's own messages, which the
  // other tests capture as "recording".
  hub::testing::LogCapture log("cratescope");
  ffmpeg_.plan({"lines 100"});
  start();
  finish_run(1);
  const auto lines = log.lines_with("ffmpeg stderr 尾部（已脱敏）：");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line 61"), std::string::npos);
  EXPECT_EQ(lines[0].find("line 60"), std::string::npos);
  EXPECT_NE(lines[0].find("line 99"), std::string::npos);
  EXPECT_NE(lines[0].find("rtsp://***@cam/x"), std::string::npos);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
  // The status shows ffmpeg's error as well, so it has to be masked there too.
  EXPECT_EQ(status().detail.find("s3cret"), std::string::npos);
}

TEST_F(Supervisor, AbortKillsAndReapsTheChild) {
  ffmpeg_.plan({"hang"});
  start();
  // Aborting before the child exists would leave nothing to clean up and prove nothing.
  ASSERT_TRUE(wait_until([&] { return ffmpeg_.pids().size() == 1 && clock_.sleepers() == 1; }));
  const int pid = ffmpeg_.pids()[0];
  EXPECT_FALSE(gone(pid));
  task_.abort();
  // The task may be finished before the child is gone, so the child is waited for separately.
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  // Asked to finish its file first, then reaped: neither running nor a zombie.
  EXPECT_TRUE(wait_until([&] { return gone(pid); }));
}

TEST_F(Supervisor, MissingFfmpegIsLoggedOnceAndRetriedEveryThirtySeconds) {
  hub::testing::LogCapture log("recording");
  ffmpeg_.set_broken(true);
  start();
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(status().state, RecorderState::FfmpegMissing);
  EXPECT_EQ(
      status().detail,
      "录像组件异常（ffmpeg 不可用），录像无法启动；已自动记录，请发送诊断报告或联系支持，Hub "
      "会持续自动重试");
  // Nothing wakes after 29 s and one sleeper does after 30 s. With the attempt at the start that
  // makes three failures, yet only one log line.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(clock_.advance(29s), 0u);
    EXPECT_EQ(clock_.advance(1s), 1u);
    ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  }
  EXPECT_EQ(log.count("cratescope: ffmpeg 全部候选不可用（bundled["), 1u);
  // The running supervisor recovers at its next try, without a new start.
  ffmpeg_.set_broken(false);
  clock_.advance(30s);
  ASSERT_TRUE(wait_until([&] { return status().state == RecorderState::Recording; }));
}

TEST_F(Supervisor, NoCameraStatuses) {
  struct Case {
    const char* source_type;
    std::vector<VideoDevice> listed;
    const char* want;
  };
  const Case cases[] = {
      {"uvc",
       {{"/dev/video0", "screen-capture-recorder", "uvc"}},
       "只发现了屏幕录制设备（screen-capture-recorder），没有可用的摄像头——请插好摄像头后自动恢复"},
      {"uvc", {}, "没有发现可用的 USB 摄像头，请检查摄像头是否已插好"},
      // Not exactly "uvc": no listing, so no device either.
      {" uvc",
       {{"/dev/video0", "Cam", "uvc"}},
       "没有发现可用的 USB 摄像头，请检查摄像头是否已插好"},
  };
  for (const Case& c : cases) {
    cameras_->devices = c.listed;
    *state_->device_cache.write_blocking() = std::nullopt;
    section_.source_type = c.source_type;
    // A blank device counts as not set, so the supervisor looks for a camera itself.
    section_.device = " ";
    start();
    ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
    EXPECT_EQ(status().state, RecorderState::NoCamera);
    EXPECT_EQ(status().detail, c.want);
    EXPECT_EQ(clock_.advance(9s), 0u);
    EXPECT_EQ(clock_.advance(1s), 1u);  // tried again after 10 s
    // The old supervisor has to be gone before the next case. Otherwise two would sleep on the one
    // clock, and the sleeper counts would no longer fit.
    task_.abort();
    ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  }
  // Without a camera ffmpeg is never started.
  EXPECT_TRUE(ffmpeg_.pids().empty());
}

TEST_F(Supervisor, PicksTheListedCameraAndNamesIt) {
  // The screen device comes first in the list and is passed over.
  cameras_->devices = {{"/dev/video4", "screen", "uvc"}, {"/dev/video0", "Desk Cam", "uvc"}};
  section_.source_type = "uvc";
  start();
  ASSERT_TRUE(wait_until([&] { return status().state == RecorderState::Recording; }));
  EXPECT_EQ(status().detail, "正在录像（Desk Cam）");
}

TEST_F(Supervisor, GivesUpOnSettingsItCannotUse) {
  // A regular file where the last case needs a parent directory, so creating "rec" below it must
  // fail.
  std::ofstream(home_.root() / "file") << "x";
  struct Case {
    const char* source_type;
    const char* device;
    fs::path dir;
    // Only the beginning is compared, since the text after a failed directory creation depends on
    // the system.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"RTSP", "", home_.root() / "rec",
       "不认识的视频源类型「RTSP」，已支持的源：uvc、rtsp、lavfi"},
      {"rtsp", " ", home_.root() / "rec",
       "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址"},
      {"lavfi", "", home_.root() / "file" / "rec", "片段目录创建失败："},
  };
  for (const Case& c : cases) {
    section_.source_type = c.source_type;
    section_.device = c.device;
    section_.segments_dir = c.dir.string();
    start();
    // These settings cannot improve by waiting, so the task ends at once, unlike a missing ffmpeg
    // or camera, which is retried.
    ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
    EXPECT_EQ(status().state, RecorderState::Error);
    EXPECT_TRUE(status().detail.starts_with(c.want_prefix)) << status().detail;
  }
  // The latch belongs to the breakers; unusable settings end the supervisor without setting it.
  EXPECT_FALSE(*state_->fingerprint_latch.read_blocking());
}

// A child that writes without line feeds must not grow the reader's line without end.
TEST(RecorderStderr, ALineWithoutEndIsCutAtTheReadSize) {
  rt::Runtime runtime{1, 1};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The descriptor owns the read end from here on and is handed over to the reader; the write end
  // is closed by the writer thread.
  auto pipe = std::make_unique<boost::asio::posix::stream_descriptor>(runtime.executor(), fds[0]);
  auto tail = std::make_shared<StderrTail>();
  const std::string text = std::string(100'000, 'x') + "\nend\n";
  // On its own thread, because the text is larger than a pipe's usual buffer and a write here
  // would block with nobody reading yet.
  std::thread writer([&] {
    std::string_view rest = text;
    while (!rest.empty()) {
      // A write may take only part of the text, so the loop goes on with the rest.
      const auto n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  // Returns at end of file, which comes when the writer closes its end.
  runtime.block_on(read_recorder_stderr(std::move(pipe), tail));
  writer.join();
  const std::deque<std::string>& lines = tail->lines;
  // 100,000 is 12 x 8192 + 1696: twelve full pieces, the remainder up to the line feed, and "end".
  ASSERT_EQ(lines.size(), 14u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(lines[i], std::string(8192, 'x')) << i;
  EXPECT_EQ(lines[12], std::string(100'000 - 12 * 8192, 'x'));
  EXPECT_EQ(lines[13], "end");
}

TEST(RecorderBreakers, CountsByClass) {
  using K = RecorderExitKind;
  struct Case {
    std::vector<K> ends;
    bool rtsp;
    Breaker want;
  };
  const std::vector<K> pd5(5, K::PermissionDenied);
  // Without rtsp, five ends of the input class trip the breaker; with rtsp it takes thirty. An
  // abnormal exit between them leaves the count alone: two, then three more, make five. A busy
  // device clears it: two, then four after it, leave only four.
  const Case cases[] = {
      {pd5, false, Breaker::InputEnded},
      {std::vector<K>(4, K::PermissionDenied), false, Breaker::None},
      {{K::PermissionDenied, K::PermissionDenied, K::AbnormalExit, K::PermissionDenied,
        K::PermissionDenied, K::PermissionDenied},
       false,
       Breaker::InputEnded},
      {{K::PermissionDenied, K::PermissionDenied, K::DeviceBusy, K::PermissionDenied,
        K::PermissionDenied, K::PermissionDenied, K::PermissionDenied},
       false,
       Breaker::None},
      {std::vector<K>(5, K::StreamEnded), false, Breaker::InputEnded},
      {std::vector<K>(29, K::StreamEnded), true, Breaker::None},
      {std::vector<K>(30, K::StreamEnded), true, Breaker::Rtsp},
      {{K::StreamEnded, K::StreamEnded, K::PermissionDenied, K::StreamEnded}, true, Breaker::None},
      {{K::UnsupportedFormat}, true, Breaker::None},
  };
  for (const Case& c : cases) {
    BreakerCounts counts;
    // Only the verdict on the last end is compared, while the counts carry over from one end to
    // the next.
    Breaker last = Breaker::None;
    for (K k : c.ends) last = count_recorder_end(counts, k, c.rtsp);
    EXPECT_EQ(last, c.want) << c.ends.size() << " rtsp=" << c.rtsp;
  }
}

TEST(RecorderHelpers, BackoffAndFingerprints) {
  // 3 s doubled with each failure after the first and capped at 60: the fifth gives 48, the sixth
  // would give 96. Zero is treated like one, and a count of 100 must not overflow the doubling.
  const std::pair<std::uint32_t, std::uint32_t> backoff[] = {{0, 3},  {1, 3},  {2, 6},  {3, 12},
                                                             {4, 24}, {5, 48}, {6, 60}, {100, 60}};
  for (auto [n, want] : backoff) EXPECT_EQ(recorder_backoff_secs(n), want) << n;

  base::CratescopeSection s;
  s.source_type = " uvc";
  s.device = "/dev/video0";
  s.segments_dir = " /srv/rec ";
  // The directory is trimmed, but the source type keeps its blank, just as the supervisor does not
  // take " uvc" for "uvc".
  EXPECT_EQ(recording_settings_fingerprint(s), " uvc|/dev/video0|/srv/rec|1280x720@30|60|false");
  EXPECT_EQ(recording_fingerprint(s, std::nullopt),
            " uvc|/dev/video0|/srv/rec|1280x720@30|60|false|secret:none");
  const CameraCredential a{"u", base::Secret("p")};
  const CameraCredential b{"u", base::Secret("q")};
  EXPECT_EQ(rtsp_credential_digest(a).size(), 64u);
  EXPECT_EQ(rtsp_credential_digest(a), rtsp_credential_digest(a));
  // A new password alone changes the digest, which is why the run loop restarts the recorder for
  // it.
  EXPECT_NE(rtsp_credential_digest(a), rtsp_credential_digest(b));
  EXPECT_NE(recording_fingerprint(s, a).find("|secret:" + rtsp_credential_digest(a)),
            std::string::npos);
  const CameraCredential secret{"cam-user", base::Secret("hunter2-pass")};
  // The fingerprint is kept in the shared state as the latch, so it may hold the digest but
  // neither the user name nor the password.
  EXPECT_EQ(recording_fingerprint(s, secret).find("hunter2"), std::string::npos);
  EXPECT_EQ(recording_fingerprint(s, secret).find("cam-user"), std::string::npos);
}

}  // namespace
}  // namespace hub::recording
