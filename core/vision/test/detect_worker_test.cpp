/*
 * Runs detection workers on a manual clock with scripted verdicts and checks which frames and
 * cycles the detectors get and which events result. The tests with scripted detectors choose them
 * with use() before start(), because a worker runs its first cycle as soon as it starts. From
 * there hand_over() offers a tagged frame, tick() moves the clock on, and results are read back
 * through script_->runs_of() for detector runs and calls_for() for event steps. The tag ties a run
 * or a stored JPEG to its frame.
 */
#include "core/vision/detect_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "core/vision/test/worker_rig.hpp"
#include "testing/log_capture.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono_literals;
using hub::testing::wait_until;
using test::find_action;
using test::jpeg_tag;
using test::StepCall;

constexpr auto kSecond = 1000ms;
constexpr auto kEighth = 125ms;

// The fastest usable rate sets the period, after being held between 1 and 8 runs per second. So 12
// counts as 8 and gives 125 ms, and 0.2 counts as 1 and gives 1000 ms. A NaN beside a real rate is
// passed over: {2, NaN} gives 500 ms.
TEST(WorkerPeriod, FastestDetectorHeldToOneToEightPerSecond) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> rates;
    long ms;
  } cases[] = {
      {{1.0F, 5.0F}, 200}, {{12.0F}, 125},     {{1.0F, 0.5F}, 1000}, {{0.2F}, 1000},
      {{3.0F}, 333},       {{2.0F, nan}, 500}, {{8.0F}, 125},
  };
  for (const auto& c : cases) {
    // The slots keep pointers into ds, so it gets its full size here and must not grow afterwards.
    std::vector<DetectorDescriptor> ds(c.rates.size());
    std::vector<DetectorSlot> slots(c.rates.size());
    for (std::size_t i = 0; i < ds.size(); ++i) {
      ds[i].sample_fps = c.rates[i];
      slots[i].descriptor = &ds[i];
    }
    EXPECT_EQ(worker_period(slots).count(), c.ms) << c.rates.front();
  }
}

class DetectWorker : public test::WorkerRig {};

TEST_F(DetectWorker, NoEnabledDetectorLogsAndStartsNoPump) {
  hub::testing::LogCapture log("vision_detect");
  auto env = std::make_shared<WorkerEnv>(*env_);
  env->build_slots = nullptr;  // the real catalogue
  WorkerPlan s = plan("cam-1");
  s.detector_settings = nlohmann::json::parse(
      R"({"detectors": {"camera_offline": {"enabled": false},
                        "camera_occlusion": {"enabled": false}}})");
  // Awaited to its end. The stop flag stays false, so the call returns only because there is
  // nothing to run; a worker that entered its cycle would wait on a clock that nobody moves here.
  runtime_.block_on(run_detect_worker(s, detect_, std::make_shared<std::atomic<bool>>(false), env));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "debug vision detect: 相机 cam-1 无启用检测器，worker 不启动"});
  EXPECT_FALSE(pump_started("cam-1"));
}

TEST_F(DetectWorker, FramesOlderThanThreeSecondsAreNotUsed) {
  use({&camera_offline_descriptor()});
  start(plan("cam-1"));
  auto seen = [&] { return script_->runs_of("cam-1", "camera_offline").back().frame_tag; };
  EXPECT_EQ(seen(), -1);
  // The age given is the one the frame will have at the coming tick, so 2.9 s is still inside the
  // limit.
  hand_over("cam-1", 10, 2900ms, kSecond);
  tick(kSecond);
  EXPECT_EQ(seen(), 10);
  // Frame 10 was 2.9 s old at the last tick and is 3.9 s old at the next, so there is no older
  // frame to fall back on either.
  hand_over("cam-1", 20, 3500ms, kSecond);
  tick(kSecond);
  EXPECT_EQ(seen(), -1);
  // One frame serves every cycle until it ages out: 2 s, 3 s, then 4 s old.
  hand_over("cam-1", 30, 2000ms, kSecond);
  std::vector<int> tags;
  for (int i = 0; i < 3; ++i) {
    tick(kSecond);
    tags.push_back(seen());
  }
  EXPECT_EQ(tags, (std::vector<int>{30, 30, -1}));
}

TEST_F(DetectWorker, LateTicksAreSkippedNotMadeUp) {
  use({&camera_offline_descriptor()});
  start(plan("cam-1"));  // the first cycle at once, at 0 s
  auto runs = [&] { return script_->runs_of("cam-1", "camera_offline"); };
  // 3.5 s pass in one go: one late cycle, and the next falls on 4 s, not at once.
  tick(3500ms);
  EXPECT_EQ(runs().size(), 2U);
  tick(500ms);
  const auto r = runs();
  ASSERT_EQ(r.size(), 3U);
  // The schedule stays anchored to the first cycle. Counted from the late cycle at 3.5 s, the next
  // would fall on 4.5 s and the 500 ms tick would bring no third run.
  EXPECT_EQ(r[2].at - r[0].at, 4s);
}

TEST_F(DetectWorker, PausedDetectorsOfTheCameraRaiseNothing) {
  // The second key names cam-10, so it must not pause cam-1, whose id is only the beginning of
  // that text.
  save_paused_detectors(*detect_, {"cam-1|camera_offline", "cam-10|camera_occlusion"});
  use({&camera_offline_descriptor(), &camera_occlusion_descriptor()});
  script_->set("cam-1", "camera_offline", true);
  script_->set("cam-1", "camera_occlusion", true);
  start(plan("cam-1"));
  for (int i = 0; i < 35; ++i) tick(kSecond);
  for (const StepCall& c : calls_for("camera_offline")) EXPECT_TRUE(c.actions.empty());
  std::size_t opened = 0;
  for (const StepCall& c : calls_for("camera_occlusion")) {
    opened += find_action<action::Opened>(c.actions) != nullptr;
  }
  EXPECT_EQ(opened, 1U);
}

// A pump that only waits, on a real timer, until it is aborted.
boost::asio::awaitable<void> idle_pump() {
  // The hour runs on real time, which the manual clock does not touch, so within the test this
  // pump can only finish by being aborted.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST_F(DetectWorker, StopAndAbortBothTakeThePumpDown) {
  use({&camera_offline_descriptor()});
  auto env = std::make_shared<WorkerEnv>(*env_);
  auto pumps = std::make_shared<std::vector<rt::Task>>();
  auto* runner = &runtime_;
  env->start_pump = [pumps, runner](std::string, std::shared_ptr<DetectRuntime>,
                                    std::shared_ptr<FrameSlot>, FrameCounter, StopFlag) {
    pumps->push_back(rt::spawn(runner->executor(), idle_pump()));
    return pumps->back();
  };
  env_ = env;
  start(plan("cam-1"));
  start(plan("cam-2"));
  ASSERT_EQ(pumps->size(), 2U);
  // cam-1 by its flag at the next tick, cam-2 by an abort while it waits for one.
  tasks_.at("cam-1").first->store(true);
  tasks_.at("cam-2").second.abort();
  // cam-2 must finish before the clock moves; otherwise the tick, not the abort, could be what
  // ended its wait. cam-1 needs the advance below to notice its flag.
  ASSERT_TRUE(wait_until([&] { return tasks_.at("cam-2").second.is_finished(); }));
  clock_.advance(kSecond);
  for (const char* id : {"cam-1", "cam-2"}) {
    EXPECT_TRUE(wait_until([&] { return tasks_.at(id).second.is_finished(); })) << id;
  }
  for (const rt::Task& p : *pumps) EXPECT_TRUE(wait_until([&] { return p.is_finished(); }));
}

class Saturation : public test::WorkerRig {
 protected:
  void SetUp() override {
    use({descriptor(camera_occlusion_descriptor(), 12.0F), descriptor(dock_door_descriptor(), 8)});
    script_->set("cam-1", "dock_door_open", false);
    start(plan("cam-1"));
  }
  // Ticks at 8 per second with `fps` frames decoded per second until `line` is logged; the
  // seconds that took, or -1 after `limit` seconds.
  double run_until(const hub::testing::LogCapture& log, const std::string& part, int fps,
                   int limit = 120) {
    for (int i = 1; i <= limit * 8; ++i) {
      ++ticks_;
      // Whole frames are spread over the ticks as the difference of two rounded-down totals. At 3
      // fps the totals after ticks 1 to 8 are 0, 0, 1, 1, 1, 2, 2, 3, so ticks 3, 6 and 8 add one
      // frame each. ticks_ carries over between calls, so the spread goes on where it stood.
      add_decoded("cam-1", (ticks_ * fps) / 8 - ((ticks_ - 1) * fps) / 8);
      tick(kEighth);
      // The log is searched from its start, so the text must not have been logged before the call,
      // or this returns after a single tick.
      if (log.count(part) > 0) return i / 8.0;
    }
    return -1;
  }
  CameraSaturation status() { return detect_->saturation.read_blocking()->at("cam-1"); }
  std::uint64_t ticks_ = 0;
};

std::string warn_line(int level, int cap, bool advised) {
  return "warning vision detect: 相机 cam-1 饱和降级 level=" + std::to_string(level) +
         "（运营采样上限 " + std::to_string(cap) +
         "fps，打包降采样建议=" + (advised ? "true" : "false") + "）";
}

// The levels cap sampling at 5, 3 and 2 fps. The downsampling advice is a step of its own: level 3
// is logged twice, first without and then with it, and the advice is gone again at level 2.
TEST_F(Saturation, ASlowPumpRaisesTheLevelStepByStepAndFullRateLowersIt) {
  hub::testing::LogCapture log("vision_detect");
  // First evaluation at 15 s changes nothing; the second low one 5 s later gives level 1.
  const double first = run_until(log, "level=1", 3);
  EXPECT_GE(first, 20);
  EXPECT_LE(first, 21);
  EXPECT_EQ(status(), (CameraSaturation{1, 5.0F, false}));
  ASSERT_GT(run_until(log, "建议=true", 3), 0);
  EXPECT_EQ(status(), (CameraSaturation{3, 2.0F, true}));
  ASSERT_GT(run_until(log, "负载回落", 8, 300), 0);
  EXPECT_EQ(status(), (CameraSaturation{0, std::nullopt, false}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             warn_line(1, 5, false),
                             warn_line(2, 3, false),
                             warn_line(3, 2, false),
                             warn_line(3, 2, true),
                             warn_line(2, 3, false),
                             warn_line(1, 5, false),
                             "info vision detect: 相机 cam-1 负载回落，饱和降级解除",
                         }));
}

// Level 2 allows the dock door 3 runs per second, at least 333 ms apart. Ticks come every 125 ms,
// so two of them (250 ms) are too soon and the third (375 ms) is the first that counts: 24 ticks
// give 24 / 3 = 8 runs. The occlusion detector keeps all 24.
TEST_F(Saturation, AtLevelTwoOnlyTheDockDoorIsThinned) {
  hub::testing::LogCapture log("vision_detect");
  ASSERT_GT(run_until(log, "level=2", 3), 0);
  const auto dock_before = script_->runs_of("cam-1", "dock_door_open").size();
  const auto occl_before = script_->runs_of("cam-1", "camera_occlusion").size();
  // Three seconds at 8 ticks per second; the next change of level is 10 s away.
  for (int i = 0; i < 24; ++i) tick(kEighth);
  const auto dock = script_->runs_of("cam-1", "dock_door_open");
  EXPECT_EQ(script_->runs_of("cam-1", "camera_occlusion").size() - occl_before, 24U);
  EXPECT_EQ(dock.size() - dock_before, 8U);
  // Begins with the gap to the last run before the window, so dock_before must be at least 1.
  for (std::size_t i = dock_before; i < dock.size(); ++i) {
    EXPECT_GE(dock[i].at - dock[i - 1].at, 333ms);
  }
}

class Occlusion : public test::WorkerRig {
 protected:
  void SetUp() override {
    use({&camera_occlusion_descriptor(), &dock_door_descriptor()});
    script_->set("cam-1", "dock_door_open", true);
    WorkerPlan s = plan("cam-1");
    s.detector_settings = {{"duration_s", 10}};
    start(s);
  }
};

TEST_F(Occlusion, HidesTheDockDoorAndKeepsTheClearFrameAsBefore) {
  hand_over("cam-1", 40, 0ms, kSecond);
  tick(kSecond);  // clear, with frame 40
  script_->set("cam-1", "camera_occlusion", true);
  hand_over("cam-1", 200, 0ms, kSecond);
  tick(kSecond);  // the verdict turns true on frame 200
  const auto occluded_from = clock_.system_now();
  // Eleven more cycles carry the occlusion past the 10 s it must last. Their tag 120 differs from
  // both the clear frame's 40 and the first occluded frame's 200, so a picture from the wrong
  // moment would be noticed.
  for (int i = 0; i < 11; ++i) {
    hand_over("cam-1", 120, 0ms, kSecond);
    tick(kSecond);
  }
  const auto occluded_to = clock_.system_now();
  script_->set("cam-1", "camera_occlusion", false);
  tick(kSecond);

  std::vector<StepCall> dock = calls_for("dock_door_open");
  for (const StepCall& c : dock) {
    EXPECT_FALSE(c.at >= occluded_from && c.at <= occluded_to) << "dock door seen while occluded";
  }
  EXPECT_EQ(dock.size(), 3U);  // the two clear cycles before and the one after
  // Kept in a variable because opened points into it.
  const std::vector<StepCall> occlusion = calls_for("camera_occlusion");
  const StepCall* opened = nullptr;
  for (const StepCall& c : occlusion) {
    if (find_action<action::Opened>(c.actions)) opened = &c;
  }
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(opened->key_frame);
  // The tag is read back from a JPEG, which is lossy, hence the tolerance of 3. The main picture
  // is the last clear frame, not an occluded one.
  EXPECT_NEAR(jpeg_tag(*opened->key_frame), 40, 3);
  ASSERT_EQ(opened->extra.size(), 2U);
  EXPECT_EQ(opened->extra[0].first, "before");
  EXPECT_NEAR(jpeg_tag(opened->extra[0].second), 40, 3);
  EXPECT_EQ(opened->extra[1].first, "onset");
  EXPECT_NEAR(jpeg_tag(opened->extra[1].second), 200, 3);
  EXPECT_FALSE(opened->recovery);
  EXPECT_EQ(opened->context.camera_id, "cam-1");
}

// Frame 60 is 5 s old when the verdict turns true, too old for the detector, but the worker still
// keeps it for the event's picture. cam-2 gets a map entry with an empty picture, so the size of 2
// shows that its event opened too.
TEST_F(DetectWorker, OfflineEventTakesTheNewestFrameEverSeen) {
  use({&camera_offline_descriptor()});
  start(plan("cam-1"));
  hand_over("cam-1", 60, 0ms, kSecond);
  tick(kSecond);
  for (int i = 0; i < 4; ++i) tick(kSecond);  // frame 60 ages out
  script_->set("cam-1", "camera_offline", true);
  script_->set("cam-2", "camera_offline", true);
  tick(kSecond);
  start(plan("cam-2"));  // offline from its first cycle, never a frame
  std::map<std::string, std::optional<JpegBytes>> key_frames;
  for (const StepCall& c : calls_for("camera_offline")) {
    if (find_action<action::Opened>(c.actions)) key_frames[c.key.camera_id] = c.key_frame;
  }
  ASSERT_EQ(key_frames.size(), 2U);
  ASSERT_TRUE(key_frames["cam-1"]);
  EXPECT_NEAR(jpeg_tag(*key_frames["cam-1"]), 60, 3);
  EXPECT_FALSE(key_frames["cam-2"]);
}

// Frame 70 is remembered as the onset when the verdict first turns true and must be dropped when
// it falls, or the later event would show an unrelated moment. No frame is usable at the second
// rise, so the event opens without a picture; frame 80 does not step in as the newest frame does
// for an offline camera.
TEST_F(DetectWorker, AVerdictThatFallsBeforeTheOpeningForgetsItsOnsetFrame) {
  use({descriptor(intrusion_descriptor(), 1.0F)});  // on the inference thread
  WorkerPlan s = plan("cam-1");
  // Closed all day, so intrusions count.
  s.schedule.closed_windows.push_back(ClosedWindow{{0, 1, 2, 3, 4, 5, 6}, 0, 0});
  start(s);
  hand_over("cam-1", 70, 0ms, kSecond);
  script_->set("cam-1", "intrusion", true);
  tick(kSecond);  // true on frame 70
  script_->set("cam-1", "intrusion", false);
  tick(kSecond);
  hand_over("cam-1", 80, 5000ms, kSecond);  // too old to be used
  script_->set("cam-1", "intrusion", true);
  for (int i = 0; i < 6; ++i) tick(kSecond);  // true again without a frame
  const std::vector<StepCall> all = calls_for("intrusion");
  const StepCall* opened = nullptr;
  for (const StepCall& c : all) {
    if (find_action<action::Opened>(c.actions)) opened = &c;
  }
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->extra.empty());
  EXPECT_FALSE(opened->key_frame);
  EXPECT_EQ(std::get<action::Opened>(opened->actions.front()).record.severity, "P1");
}

class Recorder : public test::WorkerRig {
 protected:
  void SetUp() override { use({&camera_offline_descriptor()}); }
  static WorkerPlan behind_nvr(const std::string& camera) {
    WorkerPlan s = plan(camera);
    s.nvr_key = "nvr:10.0.0.5";
    return s;
  }
  std::string opened_severity(const std::string& camera) {
    for (const StepCall& c : calls_for("camera_offline")) {
      if (c.key.camera_id != camera) continue;
      if (const auto* o = find_action<action::Opened>(c.actions)) return o->record.severity;
    }
    return "";
  }
};

// An offline report from a camera behind a recorder brings a recorder step as well. Two cameras
// open nothing; the third makes the quorum, so the recorder event opens and that camera's own
// event drops to P3. The first two opened before the quorum and stay at P2, and cam-x, without a
// recorder, adds no recorder step.
TEST_F(Recorder, ThreeOfflineCamerasOpenTheRecorderEventAndDemoteTheirOwn) {
  for (const char* id : {"cam-a", "cam-b", "cam-c", "cam-x"})
    script_->set(id, "camera_offline", true);
  start(behind_nvr("cam-a"));
  start(behind_nvr("cam-b"));
  EXPECT_TRUE(calls_for("nvr_offline").size() == 2U);
  for (const StepCall& c : calls_for("nvr_offline")) EXPECT_TRUE(c.actions.empty());
  start(behind_nvr("cam-c"));
  start(plan("cam-x"));  // no recorder
  EXPECT_EQ(opened_severity("cam-a"), "P2");
  EXPECT_EQ(opened_severity("cam-b"), "P2");
  EXPECT_EQ(opened_severity("cam-c"), "P3");
  EXPECT_EQ(opened_severity("cam-x"), "P2");

  const std::vector<StepCall> nvr = calls_for("nvr_offline");
  ASSERT_EQ(nvr.size(), 3U);
  const auto* opened = find_action<action::Opened>(nvr[2].actions);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(nvr[2].key, make_event_key("", "nvr_offline", "nvr:10.0.0.5"));
  EXPECT_EQ(opened->record.category, "device");
  auto members = opened->record.detail.at("members_offline").get<std::vector<std::string>>();
  std::ranges::sort(members);
  EXPECT_EQ(members, (std::vector<std::string>{"cam-a", "cam-b", "cam-c"}));
  EXPECT_EQ(nvr[2].context.camera_name, "nvr:10.0.0.5");
  EXPECT_EQ(nvr[2].context.target_kind, "nvr");
  EXPECT_EQ(nvr[2].context.target_ref, "nvr:10.0.0.5");
  EXPECT_EQ(nvr[2].context.camera_id, std::nullopt);
  EXPECT_EQ(nvr[2].context.warehouse_id, "wh-1");
  EXPECT_FALSE(nvr[2].key_frame);
  {
    // The block gives the read lock back before the clock moves on and the workers need the book
    // again.
    auto book = detect_->nvr_book.read_blocking();
    for (const auto& [key, cams] : book->offline_since) EXPECT_FALSE(cams.contains("cam-x"));
  }

  // Two come back: no quorum from then on; the recorder recovers 10 s after the first report
  // without it.
  script_->set("cam-a", "camera_offline", false);
  script_->set("cam-b", "camera_offline", false);
  tick(kSecond, 4);
  // The 10 s count from this first cycle without a quorum, with only cam-c still offline behind
  // the recorder. The loop allows 15 s, so a late recovery fails the exact comparison below.
  const auto clear_since = clock_.system_now();
  std::optional<std::chrono::system_clock::time_point> recovered;
  for (int i = 0; i < 15 && !recovered; ++i) {
    tick(kSecond, 4);
    for (const StepCall& c : calls_for("nvr_offline")) {
      if (find_action<action::Recovered>(c.actions)) recovered = c.at;
    }
  }
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered - clear_since, 10s);
}

}  // namespace
}  // namespace hub::vision
