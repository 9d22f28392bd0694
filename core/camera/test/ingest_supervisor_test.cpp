#include "core/camera/ingest_supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "core/recording/recorder_exit.hpp"
#include "core/recording/test/fake_ffmpeg.hpp"
#include "core/recording/test/file_times.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/log_capture.hpp"
#include "testing/segment_name.hpp"
#include "testing/socket_util.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;

bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

constexpr std::string_view kNoFfmpeg =
    "录像组件异常（ffmpeg 不可用），无法拉流；已自动记录，请发送诊断报告或联系支持，Hub "
    "会持续自动重试";

std::string segment_name(std::chrono::system_clock::time_point t) {
  return hub::testing::local_segment_name(t);
}

std::string exit_text(std::string_view exit, std::string_view stderr_text) {
  const auto cls = recording::classify_recorder_exit(exit, stderr_text);
  std::string m = "拉流进程意外退出（" + std::string(exit) + "）：" + cls.hint + "，将自动重启";
  if (cls.detail) m += "（ffmpeg 报错：" + *cls.detail + "）";
  return m;
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    io_.clock = &clock_;
    io_.pool = &runtime_.blocking_pool();
    source_.id = "cam-1";
    source_.source_type = "direct_rtsp";
    source_.adapter_code = "generic_rtsp";
    source_.source_ref = "rtsp://127.0.0.1:1/main";
  }
  ~Supervisor() override {
    stop_->store(true);
    task_.abort();
    runtime_.stop();
  }

  void start() {
    status_ = new_source_status(source_, camera_dir(ring_, source_.id));
    task_ = rt::spawn(runtime_.executor(), run_ingest_supervisor(source_, ring_, ring_seconds_, 60,
                                                                 state_, status_, stop_, io_));
  }
  IngestSourceStatus status() { return *status_->read_blocking(); }
  // Sleepers of this flow: the supervisor, and the clock check of an ONVIF source.
  std::size_t idle() const { return source_.adapter_code == "generic_onvif_rtsp" ? 2 : 1; }
  bool settled() { return clock_.sleepers() == idle() || task_.is_finished(); }

  // Lets run `n` start, end, and the supervisor reach its back-off.
  void finish_run(std::size_t n) {
    ASSERT_TRUE(wait_until([&] {
      return task_.is_finished() || (ffmpeg_.pids().size() >= n && clock_.sleepers() == idle() &&
                                     status().state == IngestRunState::Running);
    }));
    while (!task_.is_finished() && status().state == IngestRunState::Running) {
      clock_.advance(2s);
      ASSERT_TRUE(wait_until([&] { return settled(); }));
    }
  }
  // Runs ffmpeg's monitor ticks for `d`.
  void record_for(std::chrono::seconds d) {
    for (auto t = 0s; t < d; t += 2s) {
      ASSERT_TRUE(wait_until([&] { return settled(); }));
      clock_.advance(2s);
    }
    ASSERT_TRUE(wait_until([&] { return settled(); }));
  }
  // Half-second steps of the wait just entered until the next ffmpeg run shows, as seconds.
  double pause_seconds() {
    for (int steps = 1; steps <= 200; ++steps) {
      clock_.advance(500ms);
      if (!wait_until([&] { return settled(); })) return -1;
      if (status().state == IngestRunState::Running) return steps / 2.0;
    }
    return -1;
  }

  hub::testing::TempHome home_;
  recording::test::FakeFfmpeg ffmpeg_;
  rt::ManualClock clock_;
  rt::Runtime runtime_{2, 2};
  IngestIo io_;
  fs::path ring_ = home_.root() / "vision-ring";
  std::int64_t ring_seconds_ = 600;
  IngestSource source_;
  std::shared_ptr<IngestState> state_ = std::make_shared<IngestState>(RingSettings{}, true, false);
  SharedStatus status_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  rt::Task task_;
};

TEST_F(Supervisor, QuickExitsBackOffUpToSixtySecondsAndStopEndsTheWait) {
  hub::testing::LogCapture log("vision_ingest");
  ffmpeg_.plan({"exit 1 boom"});
  start();
  ASSERT_TRUE(wait_until([&] { return status().state == IngestRunState::Running; }));
  EXPECT_EQ(status().message, "正在拉流入环（单流降级：未配子码流地址，主/子共用一路流）");
  EXPECT_TRUE(fs::is_directory(ring_ / "cam-1"));
  const double want[] = {1, 2, 4, 8, 16, 32, 60};
  for (std::size_t run = 1; run <= 7; ++run) {
    finish_run(run);
    EXPECT_EQ(status().state, IngestRunState::Starting);
    EXPECT_EQ(status().message, exit_text("exit code: 1", "boom"));
    EXPECT_EQ(pause_seconds(), want[run - 1]) << run;
  }
  EXPECT_EQ(log.count("vision ingest: 源 cam-1 ffmpeg 退出（连续失败 2），2s 后重启"), 1u);
  EXPECT_EQ(log.count("vision ingest: 源 cam-1 ffmpeg 退出（连续失败 7），60s 后重启"), 1u);
  // In the eighth back-off of 60 s, a stop ends the wait at its next half second.
  finish_run(8);
  for (int i = 0; i < 20; ++i) {
    clock_.advance(500ms);
    ASSERT_TRUE(wait_until([&] { return settled(); }));
  }
  stop_->store(true);
  clock_.advance(500ms);
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  EXPECT_EQ(status().state, IngestRunState::Stopped);
  EXPECT_EQ(status().message, "已停止");
  EXPECT_EQ(ffmpeg_.pids().size(), 8u);
}

TEST_F(Supervisor, ALongRunCountsAsTheFirstFailureAgain) {
  ffmpeg_.plan({"exit 1 a", "exit 1 b", "exit 1 c", "hangpd", "hang"});
  start();
  for (std::size_t run = 1; run <= 3; ++run) {
    finish_run(run);
    (void)pause_seconds();
  }
  // Run 4 lasts 30 s: the fourth failure in a row, 8 s.
  record_for(30s);
  // Killed once it has written its error line.
  ASSERT_TRUE(wait_until([&] { return fs::exists(ffmpeg_.dir() / "said"); }));
  ::kill(ffmpeg_.pids().back(), SIGKILL);
  finish_run(4);
  EXPECT_EQ(status().message, exit_text("signal: 9", "Permission denied"));
  EXPECT_EQ(pause_seconds(), 8);
  // Run 5 lasts 3 minutes: back to one failure, 1 s.
  record_for(180s);
  ASSERT_TRUE(wait_until([&] { return ffmpeg_.pids().size() == 5; }));
  ::kill(ffmpeg_.pids().back(), SIGKILL);
  finish_run(5);
  EXPECT_EQ(pause_seconds(), 1);
}

TEST_F(Supervisor, CredentialsInFfmpegErrorsAreMasked) {
  ffmpeg_.plan({"lines 3"});
  start();
  finish_run(1);
  const std::string m = status().message;
  EXPECT_TRUE(m.starts_with("拉流进程意外退出（exit code: 1）：")) << m;
  EXPECT_NE(m.find("rtsp://***@cam/x"), std::string::npos) << m;
  EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST_F(Supervisor, MissingFfmpegIsLoggedOncePerStreakAndRetriedEvery30s) {
  hub::testing::LogCapture log("vision_ingest");
  const std::string line = "vision_ingest: ffmpeg 全部候选不可用（";
  ffmpeg_.plan({"exit 1 x"});
  ffmpeg_.set_broken(true);
  start();
  ASSERT_TRUE(wait_until([&] { return status().message == kNoFfmpeg && settled(); }));
  EXPECT_EQ(status().state, IngestRunState::Failed);
  for (int i = 0; i < 59; ++i) {
    clock_.advance(500ms);
    ASSERT_TRUE(wait_until([&] { return settled(); }));
  }
  ffmpeg_.set_broken(false);
  EXPECT_EQ(pause_seconds(), 0.5);  // the 30 s wait ended at its 60th step
  EXPECT_EQ(log.count(line), 1u);
  ffmpeg_.set_broken(true);
  finish_run(1);
  (void)pause_seconds();  // not running again: waits for the missing ffmpeg
  ASSERT_TRUE(wait_until([&] { return log.count(line) == 2 && settled(); }));
  ffmpeg_.set_broken(false);
  EXPECT_GT(pause_seconds(), 0);
  finish_run(2);
  // The missing ffmpeg did not count as a failure.
  EXPECT_EQ(log.count("ffmpeg 退出（连续失败 2）"), 1u);
  EXPECT_EQ(log.count("ffmpeg 退出（连续失败 3）"), 0u);
}

TEST_F(Supervisor, AStartFailureRetriesAfterTheBackOff) {
  const fs::path tool = recording::test::write_probe_only_ffmpeg(home_.root());
  hub::testing::ScopedEnv env;
  env.set("TERNVALE_FFMPEG", tool.string());
  start();
  ASSERT_TRUE(wait_until([&] { return status().message.starts_with("拉流进程启动失败："); }));
  EXPECT_EQ(status().state, IngestRunState::Starting);
  EXPECT_TRUE(status().message.ends_with("，将自动重试")) << status().message;
}

TEST_F(Supervisor, StopWhileRecordingEndsFfmpegAtTheNextTick) {
  ffmpeg_.plan({"hang"});
  start();
  record_for(2s);
  ASSERT_TRUE(wait_until([&] { return ffmpeg_.pids().size() == 1; }));
  const int pid = ffmpeg_.pids().back();
  stop_->store(true);
  clock_.advance(2s);
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(status().state, IngestRunState::Stopped);
}

TEST_F(Supervisor, AnAbortedSupervisorLeavesNoFfmpeg) {
  ffmpeg_.plan({"hang"});
  start();
  record_for(2s);
  ASSERT_TRUE(wait_until([&] { return ffmpeg_.pids().size() == 1; }));
  const int pid = ffmpeg_.pids().back();
  task_.abort();
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  EXPECT_TRUE(wait_until([&] { return gone(pid); }));
  EXPECT_EQ(status().state, IngestRunState::Running);
}

TEST_F(Supervisor, InvalidSourceFailsAndEnds) {
  source_.adapter_code = "foo";
  start();
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  EXPECT_EQ(status().state, IngestRunState::Failed);
  EXPECT_TRUE(status().message.starts_with("不认识的接入方式「foo」"));
  EXPECT_FALSE(fs::exists(ring_));
}

TEST_F(Supervisor, UsbCameraWithoutDeviceWaitsTenSeconds) {
  source_.adapter_code = "hub_uvc";
  source_.source_ref = "  ";
  start();
  ASSERT_TRUE(wait_until([&] { return settled() && status().message.starts_with("无设备"); }));
  EXPECT_EQ(status().message, "无设备：没有发现可用的 USB 摄像头，请插好摄像头，将自动恢复");
  EXPECT_EQ(status().state, IngestRunState::Starting);
  status_->write_blocking()->message = "seen";
  for (int i = 0; i < 19; ++i) {
    clock_.advance(500ms);
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_EQ(status().message, "seen");
  }
  clock_.advance(500ms);
  EXPECT_TRUE(wait_until([&] { return status().message.starts_with("无设备"); }));
  EXPECT_TRUE(ffmpeg_.pids().empty());
}

TEST_F(Supervisor, OnvifFallBackAndRefusal) {
  hub::testing::LogCapture log("vision_ingest");
  source_.adapter_code = "generic_onvif_rtsp";
  source_.nvr_host = "127.0.0.1:" + std::to_string(hub::testing::refused_port());
  source_.stream_main = "rtsp://127.0.0.1:1/main";
  ffmpeg_.plan({"hang"});
  start();
  ASSERT_TRUE(wait_until([&] { return status().state == IngestRunState::Running && settled(); }));
  EXPECT_EQ(status().message, "正在拉流入环");
  EXPECT_EQ(log.count("vision ingest: 源 cam-1 ONVIF 枚举失败（回落登记地址拉流）：ONVIF 请求失败"),
            1u);
}

TEST_F(Supervisor, OnvifFailureWithAChannelIsRetried) {
  hub::testing::LogCapture log("vision_ingest");
  source_.adapter_code = "generic_onvif_rtsp";
  source_.nvr_host = "127.0.0.1:" + std::to_string(hub::testing::refused_port());
  source_.stream_main = "rtsp://127.0.0.1:1/main";
  source_.channel_no = 2;
  start();
  ASSERT_TRUE(wait_until([&] { return status().state == IngestRunState::Failed && settled(); }));
  EXPECT_TRUE(status().message.starts_with("ONVIF 请求失败（设备可能不在线）："));
  EXPECT_TRUE(status().message.ends_with("，将自动重试"));
  EXPECT_EQ(log.count("vision ingest: 源 cam-1 ONVIF 枚举/选流失败（连续失败 1），1s 后重试："),
            1u);
  clock_.advance(500ms);
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  clock_.advance(500ms);
  EXPECT_TRUE(wait_until([&] { return log.count("（连续失败 2），2s 后重试") == 1; }));
  EXPECT_TRUE(ffmpeg_.pids().empty());
}

TEST_F(Supervisor, PrunesOnTheFirstTickThenEveryFifteenSeconds) {
  hub::testing::LogCapture log("vision_ingest");
  ring_seconds_ = 600;
  const fs::path dir = ring_ / "cam-1";
  fs::create_directories(dir);
  const auto now = clock_.system_now();
  const auto old = now - 2h;
  recording::test::write_file(dir / segment_name(old), 5000, old + 60s);
  recording::test::write_file(dir / segment_name(old + 60s), 5000, old + 120s);
  const auto fresh = std::chrono::floor<std::chrono::seconds>(now - 5s);
  recording::test::write_file(dir / segment_name(fresh), 5000, now);
  ffmpeg_.plan({"hang"});
  start();
  ASSERT_TRUE(wait_until([&] { return status().state == IngestRunState::Running && settled(); }));
  EXPECT_FALSE(fs::exists(dir / segment_name(old)));
  EXPECT_FALSE(fs::exists(dir / segment_name(old + 60s)));
  EXPECT_TRUE(fs::exists(dir / segment_name(fresh)));
  EXPECT_EQ(status().newest_segment_start, fresh);
  const fs::path late = dir / segment_name(old + 120s);
  recording::test::write_file(late, 5000, old + 180s);
  record_for(14s);
  EXPECT_TRUE(fs::exists(late));
  record_for(2s);
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(log.count("环修剪删除"), 0u);
}

// The hub killed by a signal: its recorder dies with it.
TEST(SupervisorOwner, FfmpegDiesWithAKilledHub) {
  hub::testing::TempHome home;
  recording::test::FakeFfmpeg ffmpeg;
  ffmpeg.plan({"hang"});
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    rt::Runtime runtime(1, 1);
    IngestIo io;
    io.pool = &runtime.blocking_pool();
    IngestSource s;
    s.id = "cam";
    s.adapter_code = "generic_rtsp";
    s.source_ref = "rtsp://127.0.0.1:1/x";
    auto status = new_source_status(s, home.root());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<IngestState>(RingSettings{}, true, false);
    auto task = rt::spawn(runtime.executor(), run_ingest_supervisor(s, home.root() / "r", 600, 60,
                                                                    state, status, stop, io));
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return !ffmpeg.pids().empty(); }));
  const int pid = ffmpeg.pids().back();
  EXPECT_FALSE(gone(pid));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return gone(pid); }));
}

}  // namespace
}  // namespace hub::vision
