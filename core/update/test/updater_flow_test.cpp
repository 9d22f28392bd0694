/*
 * Runs the updater service against a fake facility, scripted print answers and, outside the race
 * test, a hand-moved clock, so hours of waiting pass without real delay. A run executes on the
 * runtime's io threads while the test thread advances the clock whenever the run sleeps, then
 * compares the facility's calls, the emitted events, the log, the in-memory install record and the
 * state file. Tickets order the runs: taking a newer one makes the runs with older tickets stale.
 * A test must prepare files on disk before its first call of service(), and must see its tasks
 * finished before the service goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/update/self_check.hpp"
#include "core/update/test/fake_facility.hpp"
#include "core/update/updater_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeEvents;
using test::FakeFacility;
using test::release_of;

// What the print-activity check answers on its n-th call (1-based); the last entry repeats.
struct PrintScript {
  // Must hold at least one entry, as size() - 1 would wrap round for an empty list. It has no
  // lock, so a test sets it before starting the run that reads it.
  std::vector<bool> answers{false};
  std::atomic<std::size_t> calls{0};
  bool next() {
    // The post-increment hands each call its own index even when calls come from different
    // threads. With {true, true, true, false}, calls one to three get index 0 to 2 and answer
    // true; the fourth and later ones stop at index 3 and answer false.
    const std::size_t i = calls++;
    return answers[std::min(i, answers.size() - 1)];
  }
};

// Members are destroyed in reverse order, so service_ goes first, then the runtime, and home_
// last. A task that still uses the service therefore has to end inside the test body.
class UpdaterFlow : public ::testing::Test {
 protected:
  // Builds the service on the first call rather than in the fixture's constructor, so a test can
  // first save a state file that the service finds when it starts. Later calls return the same
  // object. The facility and print script stay shared with the fixture, so their answers can still
  // change afterwards.
  UpdaterService& service() {
    if (!service_) {
      UpdaterDeps deps;
      deps.facility = std::shared_ptr<UpdaterFacility>(facility_);
      deps.events = events_;
      deps.clock = &clock_;
      deps.running_version = "0.1.14";
      deps.printing = [this] { return print_.next(); };
      // Counts the restarts instead of performing them; the counter is atomic because a run calls
      // this from a runtime thread.
      deps.restart = [this] { ++restarts_; };
      service_ = std::make_unique<UpdaterService>(std::move(deps));
    }
    return *service_;
  }

  // An automatic run of a fresh ticket.
  rt::Task start(std::string version, bool full_automatic) {
    UpdaterService& s = service();
    // Taking the ticket here also makes an earlier run of the same service stale, so a second
    // start() supersedes the first.
    const std::uint64_t ticket = s.take_ticket();
    return rt::spawn(runtime_.executor(), s.run_automatic_update(release_of(std::move(version)),
                                                                 ticket, full_automatic));
  }
  // Moves the clock a second at a time while the run sleeps, until it ends.
  template <typename OnSecond>
  void drive(const rt::Task& task, OnSecond on_second) {
    // The callback runs before the clock moves, so it sees the record as it stands in the current
    // second, and a request it makes is there when the run wakes. With no sleeper the run is busy
    // on another thread, and the loop only yields until it sleeps or ends.
    while (!task.is_finished()) {
      if (clock_.sleepers() > 0) {
        on_second();
        clock_.advance(1s);
      } else {
        std::this_thread::yield();
      }
    }
  }

  testing::TempHome home_;
  rt::ManualClock clock_;
  std::shared_ptr<FakeFacility> facility_ = std::make_shared<FakeFacility>();
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
  PrintScript print_;
  std::atomic<int> restarts_{0};
  testing::LogCapture log_{"update"};
  rt::Runtime runtime_{2, 1};
  std::unique_ptr<UpdaterService> service_;
};

// The run's states from start to end, with the fake facility and a scripted print check.
struct FlowCase {
  const char* name;
  bool full_automatic;
  std::vector<bool> printing;
  // The two failure switches replace the fake facility's answers; the attempt itself is still
  // counted, so a failed download expects downloads = 1 and a failed install expects installs =
  // true.
  bool download_fails = false;
  bool install_fails = false;
  int postpone_presses = 0;  // pressed at the 10th second of each countdown
  // Expected:
  int downloads;
  int deferred_events;
  bool installs;
  // A line that must appear exactly once in the captured log, not merely at least once.
  const char* log_line;
  // Phase of the install record left after the run has ended; nullopt means that the record is
  // gone.
  std::optional<std::string> final_phase;
};

class UpdaterStates : public UpdaterFlow, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(UpdaterStates, RunEndsAsTheTableSays) {
  const FlowCase& c = GetParam();
  // The script and the failing answers are in place before start(), because the run may ask for
  // them from another thread at once.
  print_.answers = c.printing;
  if (c.download_fails) facility_->bundle = std::unexpected(std::string("signature refused"));
  if (c.install_fails) facility_->install_answer = std::unexpected(std::string("disk full"));
  UpdaterService& s = service();
  rt::Task task = start("0.1.15", c.full_automatic);
  int presses = 0;
  drive(task, [&] {
    auto now = s.snapshot_pending_install();
    // A countdown starts at 60 seconds, so 50 left is the tenth second. The press counter lets one
    // press through per countdown up to the limit of the case.
    if (presses < c.postpone_presses && now && now->phase == "countdown" &&
        now->seconds_left == 50) {
      s.postpone_requested = true;
      ++presses;
    }
  });
  EXPECT_EQ(facility_->downloads.load(), c.downloads);
  EXPECT_EQ(events_->of("update-deferred").size(), static_cast<std::size_t>(c.deferred_events));
  EXPECT_EQ(facility_->installs().size(), c.installs ? 1u : 0u);
  EXPECT_EQ(log_.count(c.log_line), 1u) << log_.text();
  auto now = s.snapshot_pending_install();
  EXPECT_EQ(now ? std::optional<std::string>(now->phase) : std::nullopt, c.final_phase);
  // Read back from disk, so this checks what a restarted application would find.
  const UpdateState state = load_update_state();
  // Only an installation that succeeded leaves a pending version and asks for the restart. After a
  // failed one the file must not name a pending version, although the facility was called.
  if (c.installs && !c.install_fails) {
    EXPECT_EQ(state.pending_version, "0.1.15");
    EXPECT_EQ(state.pending_auto, c.full_automatic);
    EXPECT_EQ(restarts_.load(), 1);
  } else {
    EXPECT_EQ(state.pending_version, std::nullopt);
    EXPECT_EQ(restarts_.load(), 0);
  }
}

// The rows also pin down where the print check sits. With printing that never stops, the run with
// full_automatic = false gives up after 6 deferrals without downloading, while the fully automatic
// one has downloaded once before its 12 deferrals. With {false, true} the first answer lets the
// download go ahead and the second, at the end of the countdown, stops the installation and leaves
// the phase at postponed. Four presses yield three postponements, so the fourth countdown runs out
// and installs.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterStates,
    ::testing::Values(
        FlowCase{.name = "PrintingThroughTheWholeWait",
                 .full_automatic = false,
                 .printing = {true},
                 .downloads = 0,
                 .deferred_events = 6,
                 .installs = false,
                 .log_line = "新版本 v0.1.15 本轮自动安装取消（流程过期或仍在打印）",
                 .final_phase = std::nullopt},
        FlowCase{.name = "PrintingStopsInTheThirdPass",
                 .full_automatic = false,
                 .printing = {true, true, true, false},
                 .downloads = 1,
                 .deferred_events = 3,
                 .installs = true,
                 .log_line = "更新 v0.1.15 安装完成，重启应用",
                 .final_phase = "installing"},
        FlowCase{.name = "CountdownRunsOut",
                 .full_automatic = false,
                 .printing = {false},
                 .downloads = 1,
                 .deferred_events = 0,
                 .installs = true,
                 .log_line = "开始安装更新 v0.1.15",
                 .final_phase = "installing"},
        FlowCase{.name = "DownloadFails",
                 .full_automatic = false,
                 .printing = {false},
                 .download_fails = true,
                 .downloads = 1,
                 .deferred_events = 0,
                 .installs = false,
                 .log_line = "自动更新下载失败: signature refused",
                 .final_phase = std::nullopt},
        FlowCase{.name = "InstallFails",
                 .full_automatic = true,
                 .printing = {false},
                 .install_fails = true,
                 .downloads = 1,
                 .deferred_events = 0,
                 .installs = true,
                 .log_line = "安装更新 v0.1.15 失败: disk full",
                 .final_phase = std::nullopt},
        FlowCase{.name = "PrintingAtTheEndOfTheCountdown",
                 .full_automatic = false,
                 .printing = {false, true},
                 .downloads = 1,
                 .deferred_events = 1,
                 .installs = false,
                 .log_line = "安装前发现打印活动，本次自动安装取消",
                 .final_phase = "postponed"},
        FlowCase{.name = "ThreePostponementsThenInstall",
                 .full_automatic = false,
                 .printing = {false},
                 .postpone_presses = 4,
                 .downloads = 1,
                 .deferred_events = 0,
                 .installs = true,
                 .log_line = "用户推迟更新 v0.1.15（第 3 次），1 小时后再提醒",
                 .final_phase = "installing"},
        FlowCase{.name = "FullAutomaticInstallsAtOnce",
                 .full_automatic = true,
                 .printing = {false},
                 .downloads = 1,
                 .deferred_events = 0,
                 .installs = true,
                 .log_line = "更新 v0.1.15 安装完成，重启应用",
                 .final_phase = "installing"},
        FlowCase{.name = "FullAutomaticGivesUpAfterTwelve",
                 .full_automatic = true,
                 .printing = {true},
                 .downloads = 1,
                 .deferred_events = 12,
                 .installs = false,
                 .log_line =
                     "全自动更新 v0.1.15：打印忙重试 12 次仍未空闲，本轮放弃（下次定时检查再试）",
                 .final_phase = std::nullopt}),
    [](const ::testing::TestParamInfo<FlowCase>& i) { return std::string(i.param.name); });

// A request is made in every countdown at 30 seconds left. The first three are granted and leave
// 2, 1 and 0; the fourth countdown starts with 0 left, so its request changes nothing and the
// bundle is installed.
TEST_F(UpdaterFlow, PostponementsCountDownAndAFourthIsDropped) {
  UpdaterService& s = service();
  rt::Task task = start("0.1.15", false);
  drive(task, [&] {
    auto now = s.snapshot_pending_install();
    if (now && now->phase == "countdown" && now->seconds_left == 30) s.postpone_requested = true;
  });
  std::vector<int> postponed, countdown;
  for (const auto& e : events_->of("update-postponed")) postponed.push_back(e["postponesLeft"]);
  for (const auto& e : events_->of("update-countdown")) countdown.push_back(e["postponesLeft"]);
  EXPECT_EQ(postponed, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(countdown, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(facility_->installs(), (std::vector<std::string>{"0.1.15:bundle-bytes"}));
}

TEST_F(UpdaterFlow, APostponeRequestMadeBeforeTheCountdownPostponesAfterOneSecond) {
  UpdaterService& s = service();
  // Set before the run exists: starting a countdown must not wipe the flag, and the run acts on it
  // after its first one-second sleep.
  s.postpone_requested = true;
  rt::Task task = start("0.1.15", false);
  while (events_->of("update-postponed").empty()) {
    if (clock_.sleepers() > 0) clock_.advance(1s);
  }
  // The loop stops advancing the clock once the event is out, so the record still shows the full
  // hour.
  auto now = s.snapshot_pending_install();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->phase, "postponed");
  EXPECT_EQ(now->postpone_reason, "user");
  EXPECT_EQ(now->seconds_left, 3600u);
  EXPECT_EQ(now->postpones_left, 2u);
  EXPECT_EQ(now->resume_at, s.unix_now() + 3600);
  (void)s.take_ticket();
  // The ticket just taken makes the run stale, so its end leaves no record. A run carried through
  // to its installation would have left one in phase installing.
  drive(task, [] {});
  EXPECT_FALSE(s.snapshot_pending_install());
}

TEST_F(UpdaterFlow, ANewerFlowDuringTheCountdownEndsTheOlderWithinASecond) {
  UpdaterService& s = service();
  rt::Task task = start("0.1.15", false);
  while (!s.holds_bundle()) std::this_thread::yield();
  // Holding the bundle does not yet mean sleeping. Waiting for the sleeper makes sure that the
  // next second is counted by the countdown.
  clock_.wait_for_sleepers(1);
  clock_.advance(1s);
  const std::uint64_t newer = s.take_ticket();
  PendingInstallInfo mine;
  mine.version = "0.1.16";
  mine.phase = "countdown";
  // Overwrites the older run's record and bundle under the newer ticket, as a second flow would
  // while the first one sleeps.
  s.store_install_record(newer, mine, release_of("0.1.16"), "newer-bundle");
  drive(task, [] {});
  EXPECT_TRUE(facility_->installs().empty());
  // The stale run cleared only what it wrote: the newer flow's record stays.
  EXPECT_TRUE(s.holds_bundle());
  auto now = s.snapshot_pending_install();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->version, "0.1.16");
}

TEST_F(UpdaterFlow, ProgressEventsCarryTheRunningCountAndPercent) {
  UpdaterService& s = service();
  const std::uint64_t ticket = s.take_ticket();
  PendingInstallInfo downloading;
  downloading.version = "0.1.15";
  downloading.phase = "downloading";
  s.set_install_status(ticket, downloading);
  // Each call passes the size of one more piece, which the service adds up: 400 of 1000 gives 40.0
  // percent, then 600 more gives 100.0. A total of 0 or an unknown total gives a null percent or
  // total, while the count goes on to 1005 and 1010.
  s.report_download_progress("0.1.15", 400, 1000);
  s.report_download_progress("0.1.15", 600, 1000);
  s.report_download_progress("0.1.15", 5, 0);
  s.report_download_progress("0.1.15", 5, std::nullopt);
  const auto got = events_->of("update-progress");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dump(),
            R"({"downloadedBytes":400,"percent":40.0,"totalBytes":1000,"version":"0.1.15"})");
  EXPECT_EQ(got[1]["percent"], 100.0);
  EXPECT_EQ(got[1]["downloadedBytes"], 1000);
  EXPECT_TRUE(got[2]["percent"].is_null());
  EXPECT_TRUE(got[3]["totalBytes"].is_null());
  EXPECT_EQ(got[3]["downloadedBytes"], 1010);
}

TEST_F(UpdaterFlow, CheckRecordsTheReleaseAndANoneClearsIt) {
  Release r = release_of("0.1.15");
  r.pub_date = base::parse_rfc3339("2025-03-01T08:30:00Z");
  facility_->check_answer = std::optional<Release>(r);
  UpdaterService& s = service();
  auto first = runtime_.block_on(s.check_for_update());
  // The outer value says that the check went through, the inner one that it found a release;
  // below, none means a check that succeeded and found nothing.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(to_json(*s.available_update()).dump(),
            R"({"available":true,"currentVersion":"0.1.14","version":"0.1.15",)"
            R"("notes":"notes of 0.1.15","publishedAt":"2025-03-01 8:30:00.0 +00:00:00"})");
  EXPECT_EQ(load_update_state().available_version, "0.1.15");

  facility_->check_answer = std::unexpected(std::string("no route"));
  auto failed = runtime_.block_on(s.check_for_update());
  EXPECT_EQ(failed.error(), "检查更新失败，请确认网络通畅后重试。（no route）");
  // A failed check says nothing about releases, so the one recorded earlier stays in the file.
  EXPECT_EQ(load_update_state().available_version, "0.1.15");

  facility_->check_answer = std::optional<Release>{};
  auto none = runtime_.block_on(s.check_for_update());
  ASSERT_TRUE(none && !*none);
  // After a check that found nothing there is still an answer, with available set to false; that
  // differs from having no answer at all.
  EXPECT_EQ(to_json(*s.available_update()).dump(),
            R"({"available":false,"currentVersion":"0.1.14","version":null,"notes":null,)"
            R"("publishedAt":null})");
  EXPECT_EQ(load_update_state().available_version, std::nullopt);
}

TEST_F(UpdaterFlow, CheckWithoutAFacilitySaysTheServiceIsNotReady) {
  UpdaterDeps deps;
  // The facility slot holds either a facility or the reason why there is none. The service can be
  // built with the reason, which then ends up in the error of the check.
  deps.facility = std::unexpected(std::string("no release endpoint was built in"));
  deps.clock = &clock_;
  UpdaterService s(std::move(deps));
  auto got = runtime_.block_on(s.check_for_update());
  EXPECT_EQ(got.error(), "更新服务没准备好：no release endpoint was built in");
}

TEST_F(UpdaterFlow, AnAnnouncedReleaseThatNowRunsIsClearedAtStart) {
  UpdateState state;
  state.available_version = "0.1.14";
  state.available_notes = "n";
  // Has to be saved before service() is first called. The stored version equals the running
  // 0.1.14, so it is no longer an update, and its notes go with it.
  ASSERT_TRUE(save_update_state(state));
  EXPECT_FALSE(service().available_update());
  EXPECT_EQ(load_update_state().available_version, std::nullopt);
  EXPECT_EQ(load_update_state().available_notes, std::nullopt);
}

TEST_F(UpdaterFlow, RollbackCacheTakesTheManifestsPreviousRelease) {
  facility_->manifest = R"({"version":"0.1.15","rollback":{"version":"0.1.13","platforms":)"
                        R"({"linux-x86_64":{"url":"https://r/x.tar.gz","signature":"c2ln"}}}})";
  // The cached version, address and signature come from the rollback object, 0.1.13, and not from
  // the manifest's own 0.1.15.
  runtime_.block_on(service().refresh_rollback_cache());
  const UpdateState state = load_update_state();
  EXPECT_EQ(state.cached_rollback_version, "0.1.13");
  EXPECT_EQ(state.cached_rollback_url, "https://r/x.tar.gz");
  EXPECT_EQ(state.cached_rollback_signature, "c2ln");
}

// The periodic check: first 30 s after start, then 12 h after each; a newer release is
// announced, and handed to an automatic run only while automatic updating is on.
TEST_F(UpdaterFlow, PeriodicCheckAnnouncesAndStartsARunOnlyWhenAutomatic) {
  facility_->check_answer = std::optional<Release>(release_of("0.1.15"));
  // A failing install ends the automatic run with an event the test can wait for, and without a
  // restart.
  facility_->install_answer = std::unexpected(std::string("stop here"));
  // With fullAuto on and autoUpdate off, the test shows that autoUpdate alone decides whether a
  // run starts.
  service().set_settings({.autoUpdate = false, .fullAuto = true});
  // The loop wants a shared pointer, but service_ stays the owner; the empty deleter prevents a
  // second delete.
  auto shared = std::shared_ptr<UpdaterService>(service_.get(), [](UpdaterService*) {});
  rt::Task loop =
      rt::spawn(runtime_.executor(), run_periodic_update_check(shared, runtime_.executor()));
  // The loop must already be asleep, or the 29 seconds would pass before its 30-second wait
  // begins.
  clock_.wait_for_sleepers(1);
  clock_.advance(29s);
  EXPECT_TRUE(events_->of("update-available").empty());
  clock_.advance(1s);
  while (events_->of("update-available").size() < 1) std::this_thread::yield();
  // Once the loop sleeps again the first check is fully handled, so the log and the download count
  // below are final.
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(events_->of("update-available")[0].dump(),
            R"({"notes":"notes of 0.1.15","version":"0.1.15"})");
  EXPECT_EQ(log_.count("发现新版本 v0.1.15，自动更新已关闭，等用户手动更新"), 1u);
  EXPECT_EQ(facility_->downloads.load(), 0);

  service().set_settings({.autoUpdate = true, .fullAuto = true});
  clock_.advance(kCheckPeriod);
  while (events_->of("update-install-failed").empty()) std::this_thread::yield();
  EXPECT_EQ(events_->of("update-available").size(), 2u);
  EXPECT_EQ(facility_->downloads.load(), 1);
  EXPECT_EQ(events_->of("update-install-failed")[0]["error"], "安装失败：stop here");
  // The loop does not end by itself and uses the service through a pointer that doesn't own it, so
  // it has to be finished before the fixture is torn down.
  loop.abort();
  while (!loop.is_finished()) std::this_thread::yield();
}

// Two automatic runs, the older one stale from the start, race on four io threads: the older
// one's clearing after its download must never take the newer one's record with it.
TEST(UpdaterRace, TheNewerFlowInstallsInEveryRound) {
  testing::TempHome home;
  rt::Runtime runtime{4, 1};
  testing::LogCapture log{"update"};
  // The bad interleaving depends on thread timing, hence many rounds, each with its own facility
  // and service.
  for (int round = 0; round < 1000; ++round) {
    auto facility = std::make_shared<FakeFacility>();
    facility->pieces = {1, 1, 1, 1};
    UpdaterDeps deps;
    deps.facility = std::shared_ptr<UpdaterFacility>(facility);
    deps.running_version = "0.1.14";
    deps.printing = [] { return false; };
    UpdaterService s(std::move(deps));
    // The order of these two calls decides the outcome: the first ticket is stale before either
    // task starts, whichever of them the runtime runs first.
    const std::uint64_t older = s.take_ticket();
    const std::uint64_t newer = s.take_ticket();
    rt::Task a =
        rt::spawn(runtime.executor(), s.run_automatic_update(release_of("0.1.15"), older, true));
    rt::Task b =
        rt::spawn(runtime.executor(), s.run_automatic_update(release_of("0.1.16"), newer, true));
    while (!a.is_finished() || !b.is_finished()) std::this_thread::yield();
    // Both tasks have ended here, so the list is complete, and the round's service can be
    // destroyed without a run still using it.
    ASSERT_EQ(facility->installs(), (std::vector<std::string>{"0.1.16:bundle-bytes"}))
        << "round " << round;
  }
}

}  // namespace
}  // namespace hub::update
