/*
 * Drives run_cratescope_loop on a manual clock through configuration edits and checks when it
 * starts, replaces or stops the recorder task and when it calls the cloud sync. The fixture's
 * launch hook spawns an idle coroutine and keeps the arguments and task handle; its sync hook
 * notes the row id. A test sets the configuration, calls start() once, then tick() for each
 * further pass. Both return once the loop sleeps again, so the assertions see the finished pass.
 */
#include "core/recording/run_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "core/rt/runtime.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A supervisor that records what it was started with and waits until aborted.
asio::awaitable<void> idle_supervisor() {
  // This timer runs on real time, not on the manual clock, so within a test the task ends only by
  // being aborted.
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Launched {
  base::CratescopeSection section;
  std::optional<CameraCredential> credential;
  rt::Task task;
};

class RunLoop : public ::testing::Test {
 protected:
  RunLoop() {
    env_->clock = &clock_;
    env_->launch = [this](base::CratescopeSection s, std::optional<CameraCredential> c) {
      rt::Task t = rt::spawn(runtime_.executor(), idle_supervisor());
      // The hook runs on a runtime thread while the test thread reads launched_, hence the lock.
      std::lock_guard lock(mu_);
      launched_.push_back({std::move(s), std::move(c), t});
      return t;
    };
    env_->sync = [this](CloudSyncTarget target, base::CratescopeSection) -> asio::awaitable<void> {
      std::lock_guard lock(mu_);
      synced_.push_back(target.hub_row_id);
      co_return;
    };
  }
  // The loop is aborted first so that it stops launching before the recorded tasks are aborted.
  // The runtime stops while the members used by the hooks still exist.
  ~RunLoop() override {
    loop_.abort();
    for (auto& l : launched()) l.task.abort();
    runtime_.stop();
    pool_.join();
  }

  // The first pass sees whatever the test wrote to the configuration before this call.
  void start() {
    loop_ = rt::spawn(runtime_.executor(), run_cratescope_loop(config_, state_, env_));
    clock_.wait_for_sleepers(1);
  }
  // One more tick, after `edit` changed the live configuration.
  template <typename Edit>
  void tick(Edit edit) {
    // The write guard is a temporary that dies at the end of this statement, so the loop can read
    // the configuration once the clock moves.
    edit(*config_.write_blocking());
    // Exactly one sleeper woken means the loop's own pause ended within these 5 s.
    EXPECT_EQ(clock_.advance(5s), 1u);
    clock_.wait_for_sleepers(1);
  }
  void tick() {
    tick([](base::HubConfig&) {});
  }
  std::vector<Launched> launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }
  std::size_t launches() { return launched().size(); }
  RecorderStatus status() { return *state_->status.read_blocking(); }

  hub::testing::TempHome home_;
  asio::thread_pool pool_{1};
  // Built from pool_, which therefore has to be declared before it.
  base::ConfigStore config_{base::HubConfig{}, pool_};
  std::shared_ptr<CratescopeState> state_ = new_cratescope_state();
  rt::ManualClock clock_;
  std::shared_ptr<RunLoopEnv> env_ = std::make_shared<RunLoopEnv>();
  rt::Runtime runtime_{2, 1};
  rt::Task loop_;
  std::mutex mu_;
  std::vector<Launched> launched_;
  std::vector<std::string> synced_;
};

TEST_F(RunLoop, OffOnChangesAndTheCap) {
  config_.write_blocking()->cratescope.segments_dir = " /srv/rec ";
  *state_->status.write_blocking() =
      RecorderStatus{"将自动重启", 0, 0, {}, {}, false, RecorderState::Stopped};
  start();
  EXPECT_EQ(status().detail, "打包录像未启用");
  EXPECT_EQ(*state_->current_segments_dir.read_blocking(), "/srv/rec");
  EXPECT_EQ(status().disk_cap_bytes, 100ULL << 30);
  const auto written = status().updated_at;
  tick();
  EXPECT_EQ(status().updated_at, written);  // not written again
  EXPECT_EQ(launches(), 0u);

  tick([](base::HubConfig& c) { c.cratescope.enabled = true; });
  ASSERT_EQ(launches(), 1u);
  EXPECT_TRUE(launched()[0].section.enabled);
  // 2^34 GB times 2^30 is 2^64, one more than 64 bits hold, so the cap saturates. The recorder
  // keeps running, because the cap is not among the settings that restart it.
  tick([](base::HubConfig& c) { c.cratescope.disk_cap_gb = 1ULL << 34; });
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(status().disk_cap_bytes, UINT64_MAX);
  // The largest cap that still fits: 2^64 - 2^30 bytes.
  tick([](base::HubConfig& c) { c.cratescope.disk_cap_gb = (1ULL << 34) - 1; });
  EXPECT_EQ(status().disk_cap_bytes, 18'446'744'072'635'809'792ULL);
  tick([](base::HubConfig& c) {
    c.cratescope.ring_hours = 1;
    c.cratescope.inference_mode = "edge";
    c.cratescope.camera_id = "cam-1";  // no credential either way
  });
  EXPECT_EQ(launches(), 1u);

  tick([](base::HubConfig& c) { c.cratescope.width = 640; });
  ASSERT_EQ(launches(), 2u);
  EXPECT_TRUE(launched()[0].task.is_finished());
  EXPECT_EQ(launched()[1].section.width, 640u);

  // The wait below matters: the next pass must find a finished task, or it would see no reason to
  // launch.
  launched()[1].task.abort();  // ended by itself
  while (!launched()[1].task.is_finished()) std::this_thread::sleep_for(1ms);
  tick();
  EXPECT_EQ(launches(), 3u);

  tick([](base::HubConfig& c) { c.cratescope.enabled = false; });
  ASSERT_EQ(launches(), 3u);
  EXPECT_TRUE(launched()[2].task.is_finished());
  EXPECT_EQ(status().detail, "打包录像未启用");
  EXPECT_EQ(status().state, RecorderState::Stopped);
}

TEST_F(RunLoop, TheLatchHoldsTrippedSettingsUntilOffAndOn) {
  config_.write_blocking()->cratescope.enabled = true;
  start();
  ASSERT_EQ(launches(), 1u);
  // Must equal the string the loop computes for the same section without a credential, or the
  // latch would not match.
  const std::string a = recording_fingerprint(config_.read_blocking()->cratescope, std::nullopt);
  *state_->fingerprint_latch.write_blocking() = a;  // a breaker tripped
  launched()[0].task.abort();
  while (!launched()[0].task.is_finished()) std::this_thread::sleep_for(1ms);
  tick();
  tick();
  EXPECT_EQ(launches(), 1u);

  tick([](base::HubConfig& c) { c.cratescope.fps = 15; });
  ASSERT_EQ(launches(), 2u);
  // The latch blocks a launch of these settings, and the recorder already running at 15 fps is
  // left alone rather than stopped for nothing.
  tick([](base::HubConfig& c) { c.cratescope.fps = 30; });  // back to the tripped settings
  EXPECT_EQ(launches(), 2u);
  EXPECT_FALSE(launched()[1].task.is_finished());

  tick([](base::HubConfig& c) { c.cratescope.enabled = false; });
  EXPECT_FALSE(*state_->fingerprint_latch.read_blocking());
  EXPECT_TRUE(launched()[1].task.is_finished());
  tick([](base::HubConfig& c) { c.cratescope.enabled = true; });
  ASSERT_EQ(launches(), 3u);
  EXPECT_EQ(launched()[2].section.fps, 30u);
}

TEST_F(RunLoop, TheCredentialIsPartOfTheSettings) {
  {
    // The block ends the write guard before start(), since the loop reads the same configuration.
    auto c = config_.write_blocking();
    c->cratescope.enabled = true;
    c->cratescope.camera_id = "cam-1";
  }
  start();
  ASSERT_EQ(launches(), 1u);
  EXPECT_FALSE(launched()[0].credential);
  tick([](base::HubConfig& c) {
    // Ids are compared exactly; the trailing blank makes this another camera's secret.
    c.cratescope_rtsp_secrets.push_back({"cam-1 ", "u", base::Secret("p")});  // not this camera
  });
  EXPECT_EQ(launches(), 1u);
  tick([](base::HubConfig& c) {
    c.cratescope_rtsp_secrets.push_back({"cam-1", "u", base::Secret("p")});
  });
  ASSERT_EQ(launches(), 2u);
  EXPECT_EQ(launched()[1].credential, (CameraCredential{"u", base::Secret("p")}));
  tick([](base::HubConfig& c) { c.cratescope_rtsp_secrets.back().password = base::Secret("q"); });
  EXPECT_EQ(launches(), 3u);
  tick([](base::HubConfig& c) { c.cratescope.camera_id = "cam-2"; });  // cam-2 has none
  EXPECT_EQ(launches(), 4u);
  // The camera id counts only through the credential it selects, so going from none to none
  // changes nothing.
  tick([](base::HubConfig& c) { c.cratescope.camera_id = "cam-3"; });  // none to none
  EXPECT_EQ(launches(), 4u);
}

TEST_F(RunLoop, TheSyncPassRunsOnlyWhenBoundAtMostEveryThirtySeconds) {
  config_.write_blocking()->cratescope.enabled = true;
  start();
  EXPECT_TRUE(synced_.empty());  // not paired, no cloud
  tick([](base::HubConfig& c) {
    c.hub.token_hash = "h";
    c.cloud.enabled = true;
    c.cloud.supabase_url = "https://x";
    c.cloud.supabase_anon_key = base::Secret("k");
    c.cloud.organization_id = "org";
    c.cloud.hub_row_id = "";
  });
  EXPECT_TRUE(synced_.empty());
  tick([](base::HubConfig& c) { c.cloud.hub_row_id = "row-1"; });
  EXPECT_EQ(synced_.size(), 1u);
  // Five ticks of 5 s stay under the limit; the sixth reaches exactly 30 s and is enough.
  for (int i = 0; i < 5; ++i) tick();  // 25 s
  EXPECT_EQ(synced_.size(), 1u);
  tick();  // 30 s after the first
  EXPECT_EQ(synced_.size(), 2u);
  // The cloud binding stays complete, so the 35 s of ticks that follow show that switching
  // recording off alone stops the sync.
  tick([](base::HubConfig& c) { c.cratescope.enabled = false; });
  for (int i = 0; i < 7; ++i) tick();
  EXPECT_EQ(synced_.size(), 2u);
}

}  // namespace
}  // namespace hub::recording
