// The frame pump against a scripted ffmpeg on a hand-moved clock.
#include "core/vision/frame_pump.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "core/detect/jpeg_frame.hpp"
#include "core/recording/test/fake_ffmpeg.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/test/pump_parts.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;
using Bytes = std::vector<std::uint8_t>;

// Runs the detect pump as a task on a real runtime, with ffmpeg played by a script and time moved
// only by the test. Cameras go into the registry, the pump starts, and the test reads results from
// the frame slot, the decoded counter, the log and the list of started pids. The clock must move
// only when the pump is known to be waiting, or a step could pass before the sleep it should end
// has begun. Delays are therefore measured in half-second steps, each confirmed before the next.
bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A hand-moved clock that also counts the sleeps of back-off waits, which are shorter than
// the pump's 10 s read limit, so a test can tell a back-off from a read waiting on ffmpeg.
class PumpClock final : public rt::Clock {
 public:
  time_point now() const override { return manual_.now(); }
  std::chrono::system_clock::time_point system_now() const override { return manual_.system_now(); }
  boost::asio::awaitable<void> sleep(duration d) override {
    // A sleep of exactly 10 s falls on the uncounted side, which keeps the read limit from looking
    // like a back-off.
    return d < 10s ? counted_sleep(d) : manual_.sleep(d);
  }

  // In a back-off wait and nothing else.
  bool backing_off() const { return manual_.sleepers() == 1 && backoff_sleeps_.load() == 1; }
  std::size_t sleepers() const { return manual_.sleepers(); }
  void advance(duration d) { manual_.advance(d); }

 private:
  // Counting by lifetime also lowers the number when an aborted pump's coroutine is destroyed in
  // the middle of a sleep. It is atomic because the runtime's threads change it while the test
  // thread reads it.
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { ++n; }
    ~Count() { --n; }
  };
  boost::asio::awaitable<void> counted_sleep(duration d) {
    // The count rises before the sleep reaches the manual clock, so for a moment it is 1 with no
    // sleeper to wake. That is why backing_off() asks for both.
    const Count count(backoff_sleeps_);
    co_await manual_.sleep(d);
  }
  rt::ManualClock manual_;
  std::atomic<int> backoff_sleeps_{0};
};

Bytes jpeg_of(std::uint32_t width, std::uint32_t height) {
  AnalysisFrame f;
  f.width = width;
  f.height = height;
  // Three bytes a pixel in one flat grey: 16 x 8 gives 384 bytes and encodes small, which the
  // single-read test relies on.
  f.rgb.assign(std::size_t{width} * height * 3, 90);
  return *encode_jpeg_frame(f);
}

VisionCameraRow rtsp_camera(std::string id) {
  VisionCameraRow row;
  row.id = std::move(id);
  row.adapter_code = "generic_rtsp";
  row.source_ref = "rtsp://127.0.0.1:1/main";
  row.stream_sub = "rtsp://127.0.0.1:1/sub";
  return row;
}

class FramePump : public ::testing::Test {
 protected:
  // Stops the pump while every member it uses still exists; only after this body are the members
  // destroyed.
  ~FramePump() override {
    parts_.stop->store(true);
    task_.abort();
    runtime_.stop();
  }

  void add_camera(VisionCameraRow row) {
    parts_.state->registry.write_blocking()->cameras.push_back(std::move(row));
  }
  void start(std::string id = "cam-1") {
    task_ =
        rt::spawn(runtime_.executor(), run_detect_pump(std::move(id), parts_.detect, parts_.slot,
                                                       parts_.decoded, parts_.stop, clock_));
  }
  // The states in which the clock may move during a back-off test. A pump reading from ffmpeg is
  // not settled, however long it waits.
  bool settled() { return task_.is_finished() || clock_.backing_off(); }
  // Half-second steps of the clock until `changed` holds, as seconds; -1 when it never does.
  template <typename Pred>
  double seconds_until(Pred changed) {
    if (!wait_until([&] { return settled(); })) return -1;
    // 240 steps are 120 s, twice the longest delay expected here.
    for (int steps = 1; steps <= 240; ++steps) {
      clock_.advance(500ms);
      // `changed` has to end the wait too: once a hanging ffmpeg has started, the pump sits in a
      // read and does not settle again.
      if (!wait_until([&] { return settled() || changed(); })) return -1;
      if (changed()) return steps / 2.0;
    }
    return -1;
  }
  std::size_t runs() const { return ffmpeg_.pids().size(); }
  std::optional<std::pair<AnalysisFrame, rt::Clock::time_point>> slot() {
    return *parts_.slot->read_blocking();
  }
  fs::path write_file(const std::string& name, const Bytes& bytes) {
    const fs::path p = home_.root() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is used.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return p;
  }

  // Order matters: parts_ needs home_ when built, and members are destroyed in reverse, so the
  // task and the runtime go before the clock.
  hub::testing::TempHome home_;
  recording::test::FakeFfmpeg ffmpeg_;
  PumpClock clock_;
  rt::Runtime runtime_{2, 2};
  test::PumpParts parts_{home_.root(), false};
  rt::Task task_;
};

TEST_F(FramePump, UnusableInputIsLoggedAtDebugAndNothingStarts) {
  VisionCameraRow rejected = rtsp_camera("cam-r");
  rejected.refusal = std::string(kCredentialInAddressText);
  VisionCameraRow unknown = rtsp_camera("cam-u");
  unknown.adapter_code = "nope";
  add_camera(rejected);
  add_camera(unknown);
  const std::pair<std::string, std::string> cases[] = {
      {"cam-9", "没有找到这台相机（cam-9），请先登记"},
      {"cam-r", std::string(kCredentialInAddressText)},
      {"cam-u",
       "不认识的接入方式「nope」，已支持的接入方式：generic_rtsp、generic_onvif_rtsp、hub_uvc"},
  };
  for (const auto& [id, message] : cases) {
    hub::testing::LogCapture log("vision_detect");
    start(id);
    const std::string line = "debug vision detect pump: 相机 " + id + " 分析入参不可用：" + message;
    EXPECT_TRUE(log.wait_for(line)) << log.text();
    // The old pump must be finished before start() replaces task_, or two could log at once.
    task_.abort();
    ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  }
  EXPECT_EQ(runs(), 0u);
}

TEST_F(FramePump, UnregisteredCameraRetriesWithTheRestartBackOff) {
  hub::testing::LogCapture log("vision_detect");
  start("cam-9");
  ASSERT_TRUE(log.wait_for("分析入参不可用"));
  std::vector<double> delays;
  for (std::size_t n = 2; n <= 10; ++n) {
    delays.push_back(seconds_until([&] { return log.count("分析入参不可用") >= n; }));
  }
  // Ten log lines give nine gaps. The 1 s delay comes twice, then doubles, and 64 is cut to 60.
  EXPECT_EQ(delays, (std::vector<double>{1, 1, 2, 4, 8, 16, 32, 60, 60}));
}

TEST_F(FramePump, NoWorkingFfmpegWaitsThirtySecondsWithoutCountingOrLogging) {
  hub::testing::LogCapture log("vision_detect");
  add_camera(rtsp_camera("cam-1"));
  ffmpeg_.plan({"exit 1 a"});
  ffmpeg_.set_broken(true);
  start();
  // Three rounds without ffmpeg, 30 s apart.
  for (int i = 0; i < 180; ++i) {
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    clock_.advance(500ms);
  }
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(runs(), 0u);
  ffmpeg_.set_broken(false);
  // The loop moved 180 x 0.5 = 90 s and ended at the start of another wait, so the repaired ffmpeg
  // is picked up a full 30 s later.
  EXPECT_EQ(seconds_until([&] { return runs() >= 1; }), 30);
  // The first short run backs off 1 s: the rounds without ffmpeg did not count as failures.
  EXPECT_EQ(seconds_until([&] { return runs() >= 2; }), 1);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(FramePump, ShortRunsBackOffLongerAndALongRunStartsAgainAtOneSecond) {
  add_camera(rtsp_camera("cam-1"));
  ffmpeg_.plan({"exit 1 a", "exit 1 b", "exit 1 c", "hang"});
  start();
  ASSERT_TRUE(wait_until([&] { return runs() >= 1; }));
  EXPECT_EQ(seconds_until([&] { return runs() >= 2; }), 1);
  EXPECT_EQ(seconds_until([&] { return runs() >= 3; }), 2);
  EXPECT_EQ(seconds_until([&] { return runs() >= 4; }), 4);

  // A silent ffmpeg that lives on is read again every 10 s, never restarted.
  const int pid = ffmpeg_.pids().back();
  for (int i = 0; i < 30; ++i) {
    // settled() would not do here: the 10 s read limit is not counted as a back-off.
    ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
    clock_.advance(10s);
  }
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(runs(), 4u);
  EXPECT_FALSE(gone(pid));

  // After 5 minutes it ends: the count starts over, so the next delay is 1 s.
  ::kill(pid, SIGKILL);
  // Had the count gone on from 1, 2, 4, this delay would be 8 s.
  EXPECT_EQ(seconds_until([&] { return runs() >= 5; }), 1);
}

TEST_F(FramePump, StartFailureIsLoggedAndBackedOff) {
  const fs::path tool = recording::test::write_probe_only_ffmpeg(home_.root());
  hub::testing::ScopedEnv env;
  env.set("TERNVALE_FFMPEG", tool.string());
  hub::testing::LogCapture log("vision_detect");
  add_camera(rtsp_camera("cam-1"));
  start();
  const std::string line = "warning vision detect pump: 相机 cam-1 ffmpeg 启动失败：";
  ASSERT_TRUE(log.wait_for(line)) << log.text();
  std::vector<double> delays;
  for (std::size_t n = 2; n <= 4; ++n) {
    // Only in the back-off is the pump done with the tool, so its mode can be set again without
    // disturbing a round in progress.
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    ::chmod(tool.c_str(), 0755);
    delays.push_back(seconds_until([&] { return log.count(line) >= n; }));
  }
  EXPECT_EQ(delays, (std::vector<double>{1, 1, 2}));
  EXPECT_EQ(log.lines().size(), 4u) << log.text();
}

TEST_F(FramePump, HandsOverOnlyTheNewestFrameOfARead) {
  // Leading junk, two images and one that does not decode, all in one write.
  Bytes out = {0x00, 0x11};
  const Bytes first = jpeg_of(16, 8);
  // The swapped sides tell the two images apart by size alone.
  const Bytes second = jpeg_of(8, 16);
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  // A start marker followed at once by an end marker: a complete image by its limits, yet with
  // nothing to decode. It must not displace the good one before it.
  out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_LT(out.size(), 4096u) << "must reach the pump in one read";
  ffmpeg_.plan({"emit " + write_file("two.mjpeg", out).string()});
  add_camera(rtsp_camera("cam-1"));
  start();
  ASSERT_TRUE(wait_until([&] { return parts_.decoded->load() >= 1; }));
  const auto got = slot();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.width, 8u);
  EXPECT_EQ(got->first.height, 16u);
  EXPECT_EQ(got->first.rgb.size(), 8u * 16 * 3);
  EXPECT_EQ(got->first.captured_at, clock_.system_now());
  // The clock was never advanced, so both time stamps must match exactly.
  EXPECT_EQ(got->second, clock_.now());
  // Real time, to let a wrongly counted second frame show up: two images decode, but a read counts
  // once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(parts_.decoded->load(), 1u);

  EXPECT_EQ(ffmpeg_.args(),
            (std::vector<std::string>{"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:1/sub",
                                      "-an", "-vf", "fps=8", "-f", "image2pipe", "-vcodec", "mjpeg",
                                      "-q:v", "4", "pipe:1"}));
}

TEST_F(FramePump, OutputWithoutAnEndIsDroppedPastFourMebibytes) {
  // An image start that never ends, then a good image: kept whole, the start would swallow it.
  Bytes out = {0xFF, 0xD8};
  // The zeros hold no end marker, and 5 MiB in all is past the 4 MiB limit.
  out.resize(5u << 20, 0x00);
  const Bytes good = jpeg_of(16, 8);
  out.insert(out.end(), good.begin(), good.end());
  ffmpeg_.plan({"emit " + write_file("endless.mjpeg", out).string()});
  add_camera(rtsp_camera("cam-1"));
  start();
  ASSERT_TRUE(wait_until([&] { return parts_.decoded->load() >= 1; }, 60s));
  EXPECT_EQ(slot()->first.width, 16u);
}

TEST_F(FramePump, StopEndsThePumpAndItsFfmpeg) {
  add_camera(rtsp_camera("cam-1"));
  start();
  ASSERT_TRUE(wait_until([&] { return runs() == 1 && clock_.sleepers() == 1; }));
  const int pid = ffmpeg_.pids().back();
  parts_.stop->store(true);
  // The pump is inside a read when the flag is set; running out the 10 s limit lets it get round
  // to the flag.
  clock_.advance(10s);
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  // Checked without waiting: a killed but unreaped child still answers kill(pid, 0), so the pump
  // must have reaped it before finishing.
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(FramePump, AnAbortedPumpLeavesNoFfmpeg) {
  add_camera(rtsp_camera("cam-1"));
  start();
  ASSERT_TRUE(wait_until([&] { return runs() == 1; }));
  const int pid = ffmpeg_.pids().back();
  task_.abort();
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  // Unlike after a stop, the process may outlive the aborted task briefly, so this one waits. The
  // clock stays still: an abort must not depend on the read limit.
  EXPECT_TRUE(wait_until([&] { return gone(pid); }));
}

}  // namespace
}  // namespace hub::vision
