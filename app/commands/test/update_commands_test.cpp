/*
 * Drives the update commands through the bridge against an UpdaterService on a hand-moved clock,
 * with a fake facility wherever releases, downloads or installations are involved. Update state
 * and settings live in files, while the readiness, postpone and pending-install marks are read
 * from the service object. A test prepares the state file and the fake's answers, issues commands
 * with call, and then checks the reply, the file and the fake's counters. In UpdateCommands,
 * printing has to be given a value before make_service if the test wants to control it.
 */
#include <fstream>
#include <sstream>

#include "app/commands/test/bridge_fixture.hpp"
#include "core/base/config_file.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"
#include "core/update/test/fake_facility.hpp"
#include "core/update/update_files.hpp"
#include "testing/wait_until.hpp"

namespace hub::commands::test {
namespace {

using namespace std::chrono_literals;

// The self-check's view of the fixture: its configuration, the local service running.
update::HealthEnv health_over(base::ConfigStore& config) {
  update::HealthEnv env;
  // Holds a reference to config, which must outlive the returned env. Without a guard the answer
  // is nullopt; otherwise the configuration is copied out before the guard is released.
  env.try_config = [&config]() -> std::optional<base::HubConfig> {
    auto guard = config.try_read();
    if (!guard) return std::nullopt;
    return **guard;
  };
  // Fixed to true, so the configuration is the part of the self-check that these tests can make
  // fail.
  env.ws_running = [] { return true; };
  return env;
}

// Time moves only through clock.advance, which makes the age of the service exact in each step.
struct MarkAppReady : BridgeFixture {
  rt::ManualClock clock;
};

// services.updater is still null here, and the command answers with pending_text instead of
// reaching for the service.
TEST_F(MarkAppReady, WithoutTheServiceTheCommandIsOff) {
  EXPECT_EQ(call("cmd_mark_app_ready"), std::unexpected(pending_text("cmd_mark_app_ready")));
}

TEST_F(MarkAppReady, ConfirmsThePendingVersionOnceTheServiceIsOldEnough) {
  // The self-check needs this file: without it configOk is false, as the status test further down
  // shows.
  std::filesystem::create_directories(base::config_file_path().parent_path());
  std::ofstream(base::config_file_path()) << "[hub]\n";
  update::UpdateState state;
  // Equal to running_version below: the situation after a restart into a new version that is not
  // confirmed yet.
  state.pending_version = "0.1.14";
  ASSERT_TRUE(update::save_update_state(state));
  update::UpdaterDeps deps;
  deps.clock = &clock;
  deps.running_version = "0.1.14";
  services.updater = std::make_shared<update::UpdaterService>(std::move(deps));
  services.updater_health = health_over(config);

  // At 10 s the call succeeds and marks the page as ready, yet the version stays pending because
  // the service is too young.
  clock.advance(10s);
  EXPECT_EQ(call("cmd_mark_app_ready"), nlohmann::json());
  EXPECT_TRUE(services.updater->ui_ready);
  EXPECT_EQ(update::load_update_state().pending_version, "0.1.14");

  // 10 + 35 = 45 s: the same command now clears pending_version and sets health_done, so the
  // required age lies above 10 s and at most at 45 s.
  clock.advance(35s);
  EXPECT_EQ(call("cmd_mark_app_ready"), nlohmann::json());
  EXPECT_EQ(update::load_update_state().pending_version, std::nullopt);
  EXPECT_TRUE(services.updater->health_done);
}

}  // namespace
}  // namespace hub::commands::test

namespace hub::commands::test {
namespace {

// Binary mode keeps the bytes as stored for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using update::test::FakeFacility;
using update::test::release_of;

// The bridge with an updater service over a fake facility, on a manual clock.
struct UpdateCommands : BridgeFixture {
  rt::ManualClock clock;
  // Shared with the service, so a test can still change answers and read counters after
  // make_service.
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::optional<bool> printing;  // none: the real detector over the clock
  int restarts = 0;

  void make_service() {
    update::UpdaterDeps deps;
    deps.facility = std::shared_ptr<update::UpdaterFacility>(facility);
    deps.clock = &clock;
    deps.running_version = "0.1.14";
    // Whether printing holds a value is decided once, here, but the value is read at each call. A
    // test may therefore flip it later, and must not empty it again.
    if (printing) deps.printing = [this] { return *printing; };
    // Counts the restart instead of ending the test process.
    deps.restart = [this] { ++restarts; };
    services.updater = std::make_shared<update::UpdaterService>(std::move(deps));
    services.updater_health = health_over(config);
  }
  // ASSERT leaves only this function: a failed save marks the test as failed, but its remaining
  // lines still run.
  void save(const update::UpdateState& s) { ASSERT_TRUE(update::save_update_state(s)); }
};

// These need the service. The boot notice, dismiss and clear commands work from the state file and
// are tested below without make_service.
TEST_F(UpdateCommands, WithoutTheServiceTheServiceCommandsAreOff) {
  for (const char* name :
       {"cmd_check_update", "cmd_download_and_install_update", "cmd_get_update_status",
        "cmd_get_update_settings", "cmd_postpone_update", "cmd_do_rollback"}) {
    EXPECT_EQ(call(name), std::unexpected(pending_text(name))) << name;
  }
}

TEST_F(UpdateCommands, StatusRecordComputesPendingHealthLiveBeforeAnySelfCheck) {
  update::UpdateState s;
  s.pending_version = "0.1.14";
  s.pending_from = "0.1.13";
  s.boot_attempts = 1;
  s.dismissed_version = "0.1.16";
  s.cached_rollback_url = "https://r.example/a.tar.gz";
  s.cached_rollback_version = "0.1.13";
  s.auto_updated_to = "0.1.14";
  save(s);
  printing = false;
  make_service();
  // No config.toml yet: the live configuration check fails, the others pass.
  auto answer = call("cmd_get_update_status");
  ASSERT_TRUE(answer) << answer.error();
  // Parsing the expected text first sorts its keys and drops its whitespace, so member order is
  // not tested here. Comparing dumps also tells 1 from 1.0, which json equality would accept.
  EXPECT_EQ(answer->dump(), nlohmann::json::parse(R"({
    "currentVersion": "0.1.14", "autoUpdate": true, "pendingInstall": null,
    "availableUpdate": null,
    "rollback": {"available": true, "version": "0.1.13", "reason": null},
    "dismissedVersion": "0.1.16", "printBusy": false,
    "pendingHealth": {"version": "0.1.14", "fromVersion": "0.1.13", "bootAttempts": 1,
                      "configOk": false, "wsOk": true, "cloudOk": true},
    "autoUpdatedTo": "0.1.14", "autoUpdatedNotes": null})")
                                .dump());
  // Only the file changes, neither the state nor the service, so a configOk of true shows that the
  // check runs again for each request.
  std::filesystem::create_directories(base::config_file_path().parent_path());
  std::ofstream(base::config_file_path()) << "[hub]\n";
  EXPECT_EQ((*call("cmd_get_update_status"))["pendingHealth"]["configOk"], true) << "live";
}

TEST_F(UpdateCommands, BootNoticeIsGivenOnceThenNull) {
  update::UpdateState s;
  s.rolled_back_from = "0.1.15";
  save(s);
  EXPECT_EQ(call("cmd_get_boot_notice"), nlohmann::json("0.1.15"));
  // Reading consumes the notice: the first call already cleared rolled_back_from in the file.
  EXPECT_EQ(call("cmd_get_boot_notice"), nlohmann::json());
  EXPECT_EQ(update::load_update_state().rolled_back_from, std::nullopt);
}

TEST_F(UpdateCommands, DismissAndClearTheNotices) {
  // An empty version is stored as an empty string, which differs from having no dismissed version.
  for (const char* version : {"0.1.15", ""}) {
    EXPECT_EQ(call("cmd_dismiss_update_banner", nlohmann::json{{"version", version}}.dump()),
              nlohmann::json());
    EXPECT_EQ(update::load_update_state().dismissed_version, version);
  }
  update::UpdateState s = update::load_update_state();
  s.auto_updated_to = "0.1.14";
  s.auto_updated_notes = "n";
  save(s);
  EXPECT_EQ(call("cmd_clear_auto_update_notice"), nlohmann::json());
  EXPECT_EQ(update::load_update_state().auto_updated_to, std::nullopt);
  EXPECT_EQ(update::load_update_state().auto_updated_notes, std::nullopt);
  // Nothing set: the file is not rewritten.
  std::ofstream(update::update_state_path()) << R"({"dismissed_version": "x"})";
  // The ofstream above is a temporary, closed at the end of its statement, so the command finds
  // the complete file.
  EXPECT_EQ(call("cmd_clear_auto_update_notice"), nlohmann::json());
  // Bytes are compared rather than values, since a rewrite with the same values would otherwise go
  // unnoticed.
  EXPECT_EQ(read_all(update::update_state_path()), R"({"dismissed_version": "x"})");
}

TEST_F(UpdateCommands, SettingsAndPostpone) {
  make_service();
  // Each setter changes one field and must keep the other: fullAuto has to survive the second
  // call.
  EXPECT_EQ(call("cmd_set_full_auto_update", R"({"enabled":true})"), nlohmann::json());
  EXPECT_EQ(call("cmd_set_update_settings", R"({"autoUpdate":false})"), nlohmann::json());
  EXPECT_EQ(call("cmd_get_update_settings"),
            nlohmann::json::parse(R"({"autoUpdate":false,"fullAuto":true})"));
  EXPECT_EQ(update::load_update_settings(),
            (update::UpdateSettings{.autoUpdate = false, .fullAuto = true}));
  EXPECT_FALSE(services.updater->postpone_requested);
  EXPECT_EQ(call("cmd_postpone_update"), nlohmann::json());
  EXPECT_TRUE(services.updater->postpone_requested);
}

TEST_F(UpdateCommands, CheckAnswersTheReleaseWithoutDownloading) {
  make_service();
  EXPECT_EQ(call("cmd_check_update"), nlohmann::json::parse(R"({"available":false,
    "currentVersion":"0.1.14","version":null,"notes":null,"publishedAt":null})"));
  // The fake's check has three outcomes: no release, as in the call above, a release, or an error
  // text.
  facility->check_answer = std::optional<update::Release>(release_of("0.1.15"));
  EXPECT_EQ(call("cmd_check_update"), nlohmann::json::parse(R"({"available":true,
    "currentVersion":"0.1.14","version":"0.1.15","notes":"notes of 0.1.15","publishedAt":null})"));
  // The facility's error text ends up in the brackets of the message shown to the user.
  facility->check_answer = std::unexpected(std::string("offline"));
  EXPECT_EQ(call("cmd_check_update"),
            std::unexpected(std::string("检查更新失败，请确认网络通畅后重试。（offline）")));
  EXPECT_EQ(facility->downloads, 0);
}

TEST_F(UpdateCommands, RollbackInfoAndTheManualRollback) {
  make_service();
  EXPECT_EQ(call("cmd_get_rollback_info"), nlohmann::json::parse(R"({"available":false,
    "version":null,"reason":"还没有上一版本的信息（联网检查一次更新后即可用）"})"));
  EXPECT_EQ(call("cmd_do_rollback"),
            std::unexpected(std::string("还没有上一版本的信息（联网检查一次更新后即可用）")));

  // The cached address alone makes a rollback available; the version may be unknown and is then
  // null.
  update::UpdateState s;
  s.cached_rollback_url = "https://r.example/a.tar.gz";
  save(s);
  EXPECT_EQ(call("cmd_get_rollback_info"),
            nlohmann::json::parse(R"({"available":true,"version":null,"reason":null})"));
  // A label printed 90 s ago: refused, nothing else happens.
  services.updater->note_print_completed();
  clock.advance(90s);
  EXPECT_EQ(call("cmd_do_rollback"),
            std::unexpected(std::string("刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。")));
  // Both counters together: the refusal comes before the previous version is fetched, not just
  // before it is installed.
  EXPECT_EQ(facility->previous_downloads + facility->rollbacks, 0);

  // 90 + 31 = 121 s, one second past the two-minute wait. printing is unset in this test, so the
  // real detector decides by the manual clock.
  clock.advance(31s);
  // The print check now passes, but previous_answer is not set yet, so fetching fails with a text
  // that differs from the one for a missing address.
  EXPECT_EQ(call("cmd_do_rollback"),
            std::unexpected(std::string("还没有上一版本的信息（先检查一次更新再试）")));
  EXPECT_EQ(facility->rollbacks, 0);
  facility->previous_answer = std::filesystem::path("rollback.tar.gz");
  EXPECT_EQ(call("cmd_do_rollback"), nlohmann::json());
  EXPECT_EQ(facility->rollbacks, 1);
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateCommands, InstallNowAnswers) {
  printing = false;
  make_service();
  EXPECT_EQ(call("cmd_download_and_install_update"),
            std::unexpected(std::string("现在已经是最新版本了")));

  facility->check_answer = std::optional<update::Release>(release_of("0.1.15"));
  printing = true;
  // Deferring is a success value, not an error: nothing is downloaded and the installation is kept
  // as postponed with its reason.
  EXPECT_EQ(call("cmd_download_and_install_update"), nlohmann::json("deferred"));
  EXPECT_EQ(facility->downloads, 0);
  auto pending = services.updater->snapshot_pending_install();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->phase, "postponed");
  EXPECT_EQ(pending->postpone_reason, "print_busy");

  printing = false;
  facility->bundle = std::unexpected(std::string("HTTP status 503"));
  EXPECT_EQ(call("cmd_download_and_install_update"),
            std::unexpected(std::string("下载更新失败，请检查网络后重试。（HTTP status 503）")));
  // A failed download also removes the pending installation, so no stale entry stays in the
  // status.
  EXPECT_EQ(services.updater->snapshot_pending_install(), std::nullopt);
  facility->bundle = std::string("bundle-bytes");
  // Unlike the download error, the install error is not quoted: the page gets a general text
  // without "disk full".
  facility->install_answer = std::unexpected(std::string("disk full"));
  EXPECT_EQ(call("cmd_download_and_install_update"),
            std::unexpected(std::string("安装没有完成，详情请看下方提示或运行日志。")));
}

TEST_F(UpdateCommands, TwoQuickInstallsTheFirstIsSuperseded) {
  printing = false;
  make_service();
  facility->check_answer = std::optional<update::Release>(release_of("0.1.15"));
  ReplySink first;
  ReplySink second;
  // Sending the second call from within the first download makes the overlap certain without any
  // timing. When the first resumes it has been overtaken, so it answers superseded and installs
  // nothing.
  facility->during_download = [&] {
    route_ui_call(services,
                  UiCall{"cmd_download_and_install_update", ui_args_from_json("{}"), second.fn()});
  };
  route_ui_call(services,
                UiCall{"cmd_download_and_install_update", ui_args_from_json("{}"), first.fn()});
  EXPECT_EQ(first.one(), nlohmann::json("superseded"));
  EXPECT_EQ(second.one(), nlohmann::json()) << "installed: the process is ending";
  EXPECT_EQ(facility->installs(), std::vector<std::string>{"0.1.15:bundle-bytes"});
  EXPECT_EQ(restarts, 1);
  // The new version is recorded as pending until a self-check confirms it, and as not automatic
  // because the page asked for it.
  EXPECT_EQ(update::load_update_state().pending_version, "0.1.15");
  EXPECT_FALSE(update::load_update_state().pending_auto);
}

// One installer at a time: while an automatic installation runs, the page's install and
// rollback are refused with a clear text and start nothing; after a failed one the next may
// run; after a successful one (the process is ending) none may.
TEST_F(UpdateCommands, WhileAnInstallerRunsNoSecondStarts) {
  printing = false;
  make_service();
  facility->check_answer = std::optional<update::Release>(release_of("0.1.15"));
  // With this and the cached address a rollback could go ahead, so a busy answer below can come
  // only from the installer's turn being taken.
  facility->previous_answer = std::filesystem::path("rollback.tar.gz");
  update::UpdateState s;
  s.cached_rollback_url = "https://r.example/a.tar.gz";
  save(s);
  const auto busy = std::unexpected(std::string(update::kInstallerBusyText));

  // The automatic run gets a runtime of its own, since during_install makes calls from inside that
  // run and needs their answers before it can go on.
  rt::Runtime automatic{1, 1};
  auto run_automatic = [&] {
    auto& service = services.updater;
    rt::Task run = rt::spawn(
        automatic.executor(),
        service->run_automatic_update(release_of("0.1.15"), service->take_ticket(), true));
    EXPECT_TRUE(hub::testing::wait_until([&] { return run.is_finished(); }));
  };
  std::vector<PageReply> during;
  facility->install_answer = std::unexpected(std::string("disk full"));
  facility->during_install = [&] {
    during.push_back(call("cmd_download_and_install_update"));
    during.push_back(call("cmd_do_rollback"));
  };
  run_automatic();
  EXPECT_EQ(during, (std::vector<PageReply>{busy, busy}));
  // installs() lists attempts, not successes: this entry is the run that ended with "disk full".
  EXPECT_EQ(facility->installs(), std::vector<std::string>{"0.1.15:bundle-bytes"});
  EXPECT_EQ(facility->rollbacks, 0);
  EXPECT_EQ(restarts, 0);

  // The failed one gave its turn back.
  facility->install_answer = {};
  EXPECT_EQ(call("cmd_download_and_install_update"), nlohmann::json());
  EXPECT_EQ(facility->installs().size(), 2u);
  EXPECT_EQ(restarts, 1);
  // That one succeeded: the helper owns the install root until the process ends.
  EXPECT_EQ(call("cmd_do_rollback"), busy);
  EXPECT_EQ(call("cmd_download_and_install_update"), busy);
  // An automatic run is turned away as well: it finishes without adding a third attempt.
  run_automatic();
  EXPECT_EQ(facility->installs().size(), 2u);
  EXPECT_EQ(facility->rollbacks, 0);
}

}  // namespace
}  // namespace hub::commands::test
