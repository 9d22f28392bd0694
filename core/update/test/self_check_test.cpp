/*
 * Tests how a freshly installed version is confirmed as good after it starts. One part feeds
 * single log lines to the rule that decides whether the cloud link works; the other runs the
 * self-check on a manual clock, with a HealthEnv whose callbacks answer from fixture fields. The
 * state file carries the result: a pass with everything in order turns the pending version into
 * last_good_version, and a failed one leaves it pending for another try.
 */
#include "core/update/self_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/config_file.hpp"
#include "core/cloud/cloud_markers.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

using namespace std::chrono_literals;
using std::chrono::local_seconds;

// Builds a line in the log's layout: time to the second, two spaces, level, text. Flooring to days
// gives the date and the remainder the time, so 600 s before 10:00 on 1 March 2026 becomes
// "2026-03-01 09:50:00  INFO ...".
std::string stamped(local_seconds t, std::string_view text) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  return std::string(buf) + "  INFO " + std::string(text);
}

TEST(CloudLines, WhichLinesShowAWorkingLink) {
  // local_seconds carries no time zone, so this is 10:00 on the wall clock wherever the test runs.
  const local_seconds now{std::chrono::sys_days{2026y / 3 / 1}.time_since_epoch() + 10h};
  const std::string realtime(cloud::kRealtimeSubscribed);
  const std::string ledger =
      std::string(cloud::kLedgerSyncDonePrefix) + "h1，打印机 1 台、电子秤 0 台";
  struct Case {
    const char* name;
    std::string line;
    std::optional<local_seconds> since;
    bool counts;
  } cases[] = {
      {"realtime 600 s ago", stamped(now - 600s, realtime), std::nullopt, true},
      {"ledger 600 s ago", stamped(now - 600s, ledger), std::nullopt, true},
      {"601 s ago", stamped(now - 601s, realtime), std::nullopt, false},
      {"in the future", stamped(now + 1s, realtime), std::nullopt, false},
      {"other text", stamped(now, "Realtime 断开"), std::nullopt, false},
      {"ledger text in a request target",
       stamped(now - 5s, "WS 握手失败（127.0.0.1:5，收到请求：method=GET uri=/" + ledger +
                             " upgrade=None origin=None）: x"),
       std::nullopt, false},
      {"realtime text after other text", stamped(now - 5s, "uri=/" + realtime), std::nullopt,
       false},
      {"no time", realtime, std::nullopt, false},
      {"before the pending start", stamped(now - 10s, realtime), now - 5s, false},
      {"at the pending start", stamped(now - 5s, realtime), now - 5s, true},
      {"long ago but after the start", stamped(now - 3000s, realtime), now - 4000s, true},
  };
  for (const Case& c : cases) {
    // The first line has a valid time but no marker text, so the result rests on the line under
    // test.
    const std::vector<std::string> tail{"2026-03-01 09:00:00  INFO 启动", c.line};
    EXPECT_EQ(cloud_lines_show_activity(tail, c.since, now), c.counts) << c.name;
  }
}

class SelfCheck : public ::testing::Test {
 protected:
  SelfCheck() {
    std::filesystem::create_directories(base::config_file_path().parent_path());
    std::ofstream(base::config_file_path()) << "[hub]\n";
    UpdateState state;
    state.pending_version = "0.1.14";
    state.pending_from = "0.1.13";
    state.pending_auto = true;
    EXPECT_TRUE(save_update_state(state));
    // The callbacks read the fixture's fields at the time of the call, so a test can change them
    // between passes without building a new env_.
    env_.try_config = [this]() -> std::optional<base::HubConfig> {
      if (config_locked_) return std::nullopt;
      return config_;
    };
    env_.ws_running = [this] { return ws_running_; };
    env_.log_tail = [this](std::size_t) -> std::expected<std::vector<std::string>, std::string> {
      return tail_;
    };
  }
  // Built on first use. After service_.reset() the next call makes a new service, whose age counts
  // from the clock's time at that moment.
  UpdaterService& service() {
    if (!service_) {
      UpdaterDeps deps;
      deps.clock = &clock_;
      deps.running_version = "0.1.14";
      service_ = std::make_unique<UpdaterService>(std::move(deps));
    }
    return *service_;
  }
  // With this configuration the cloud check needs a log line that shows activity. With the default
  // one it passes even on an empty tail.
  void bind_cloud() {
    config_.cloud.enabled = true;
    config_.cloud.supabase_url = "https://c.example";
    config_.cloud.supabase_anon_key = base::Secret("anon");
    config_.cloud.organization_id = "org";
    config_.hub.token_hash = "h";
  }

  testing::TempHome home_;
  rt::ManualClock clock_;
  base::HubConfig config_;
  bool config_locked_ = false;
  bool ws_running_ = true;
  std::vector<std::string> tail_;
  HealthEnv env_;
  testing::LogCapture log_{"update"};
  std::unique_ptr<UpdaterService> service_;
};

TEST_F(SelfCheck, NothingBeforeThePageIsReadyAndTheServiceIs45SecondsOld) {
  UpdaterService& s = service();
  // Old enough at 60 s, but ui_ready is still false, so the pass must do nothing.
  clock_.advance(60s);
  run_post_update_self_check(s, env_);
  EXPECT_EQ(load_update_state().pending_version, "0.1.14");
  s.ui_ready = true;
  service_.reset();
  UpdaterService& fresh = service();
  fresh.ui_ready = true;
  // The new service is 44 s old here, one short of the limit, although the clock itself stands at
  // 104 s. The next second makes it 45, and that is enough.
  clock_.advance(44s);
  run_post_update_self_check(fresh, env_);
  EXPECT_EQ(load_update_state().pending_version, "0.1.14");
  EXPECT_FALSE(fresh.health_done);
  clock_.advance(1s);
  run_post_update_self_check(fresh, env_);
  const UpdateState state = load_update_state();
  EXPECT_EQ(state.pending_version, std::nullopt);
  EXPECT_EQ(state.last_good_version, "0.1.14");
  // Set because the fixture's pending update was marked as automatic.
  EXPECT_EQ(state.auto_updated_to, "0.1.14");
  EXPECT_TRUE(fresh.health_done);
  EXPECT_EQ(log_.count("升级后自检通过：配置 OK / 本地服务 OK / 云端 OK（v0.1.13 → v0.1.14）"), 1u);
  EXPECT_EQ(log_.count("新版本 v0.1.14 健康确认通过，已记为稳定版本"), 1u);
}

TEST_F(SelfCheck, AFailedCheckLeavesThePendingVersionForTheNextPass) {
  // `expected` lists configuration, local service and cloud in that order. Each row breaks exactly
  // one of them.
  struct Case {
    const char* name;
    bool config_locked, ws_running, cloud_bound;
    std::vector<std::string> tail;
    HealthResult expected;
  } cases[] = {
      {"configuration locked", true, true, false, {}, {false, true, true}},
      {"local service down", false, false, false, {}, {true, false, true}},
      {"cloud bound, no line", false, true, true, {"x"}, {true, true, false}},
  };
  for (const Case& c : cases) {
    config_locked_ = c.config_locked;
    ws_running_ = c.ws_running;
    config_ = {};
    if (c.cloud_bound) bind_cloud();
    tail_ = c.tail;
    // A new service for each row, so neither health_done nor the last result carries over. It has
    // to reach its 45 s again.
    service_.reset();
    UpdaterService& s = service();
    s.ui_ready = true;
    clock_.advance(45s);
    run_post_update_self_check(s, env_);
    EXPECT_EQ(s.last_health(), c.expected) << c.name;
    EXPECT_FALSE(s.health_done) << c.name;
    EXPECT_EQ(load_update_state().pending_version, "0.1.14") << c.name;
  }
  // Only the third row fails on the cloud alone, hence one such line over all three rounds.
  EXPECT_EQ(log_.count("升级后自检（v0.1.14）：配置 OK / 本地服务 OK / 云端 未通过"), 1u);
}

TEST_F(SelfCheck, WithoutAPendingVersionTheLoopEnds) {
  ASSERT_TRUE(save_update_state(UpdateState{}));
  UpdaterDeps deps;
  deps.clock = &clock_;
  deps.running_version = "0.1.14";
  auto s = std::make_shared<UpdaterService>(std::move(deps));
  s->ui_ready = true;
  rt::Runtime runtime{1, 1};
  rt::Task loop = rt::spawn(runtime.executor(), run_self_check_loop(s, env_));
  // The loop runs on a runtime thread and sleeps on the manual clock. Time moves only while
  // something is asleep on it, so the clock does not run ahead of the loop. This wait ends only
  // when the loop does.
  while (!loop.is_finished()) {
    if (clock_.sleepers() > 0) clock_.advance(5s);
  }
  EXPECT_TRUE(s->health_done);
  EXPECT_EQ(log_.count("升级后自检"), 0u);
}

}  // namespace
}  // namespace hub::update
