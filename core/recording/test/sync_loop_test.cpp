// The recording run loop with its cloud sync against the fake cloud: every table the pass reads
// answers in every wrong shape once, and the loop still runs its next pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/base/config_store.hpp"
#include "core/base/rfc3339.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/recording/check_plans.hpp"
#include "core/recording/fetch_requests.hpp"
#include "core/recording/run_loop.hpp"
#include "core/recording/test/sync_fixture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/wait_until.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kPassFailed = "本轮异常结束";

asio::awaitable<void> idle_supervisor() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts a sync pass when it ends, however it ends.
struct PassEnd {
  std::atomic<int>& n;
  ~PassEnd() { ++n; }
};

class SyncLoop : public test::SyncFixture {
 protected:
  SyncLoop() {
    base::HubConfig c;
    c.hub.token_hash = "hash";
    c.cloud.enabled = true;
    c.cloud.supabase_url = fake_.base_url();
    c.cloud.supabase_anon_key = base::Secret("anon-1");
    c.cloud.organization_id = "org-1";
    c.cloud.hub_row_id = "hub-1";
    c.cratescope = section_;
    *config_.write_blocking() = c;
    fake_.put_rows(std::string(kPackCamerasTable),
                   json::array({{{"id", "cam-1"}, {"station_id", "st-1"}}}));
    window_ = base::rfc3339_utc(now_ - 48h);
    fake_.put_rows(
        std::string(kWindowsTable),
        json::array({{{"id", "w1"}, {"opened_at", window_}, {"organization_id", "org-1"}}}));
    sized(5min, 100'000);  // a usable segment, so the protected lookup runs

    env_->clock = &clock_;
    sync_env_.clock = &clock_;
    sync_env_.fetch.clock = &clock_;
    env_->launch = [this](base::CratescopeSection, std::optional<CameraCredential>) {
      return rt::spawn(runtime_.executor(), idle_supervisor());
    };
    env_->sync = [this](CloudSyncTarget, base::CratescopeSection s) -> asio::awaitable<void> {
      PassEnd end{passes_};
      co_await sync_cratescope_cloud(client_, std::move(s), *state_, sync_env_);
    };
  }
  ~SyncLoop() override {
    loop_.abort();
    (void)testing::wait_until([&] { return loop_.is_finished(); });
  }

  void start() {
    seed();
    loop_ = rt::spawn(runtime_.executor(), run_cratescope_loop(config_, state_, env_));
    ASSERT_TRUE(settled(1));
  }
  // The loop is back asleep after `n` sync passes in all.
  bool settled(int n) {
    return testing::wait_until([&] { return passes_.load() >= n && clock_.sleepers() == 1; });
  }
  // One more pass, 30 s on.
  bool next_pass() {
    const int n = passes_.load() + 1;
    clock_.advance(30s);
    return settled(n);
  }
  // Work for every reader of the next pass: a queued fetch request, a pending key frame, a
  // pending check plan, and no cached station.
  void seed() {
    ++seq_;
    const std::string id = fmt::format("{}", seq_);
    fake_.put_rows(std::string(kFetchRequestsTable), json::array({{{"id", "r" + id},
                                                                   {"window_id", "w1"},
                                                                   {"hub_id", "hub-1"},
                                                                   {"status", "queued"},
                                                                   {"created_at", window_}}}));
    fake_.put_rows(std::string(kKeyFramesTable), json::array({{{"id", "k" + id},
                                                               {"hub_id", "hub-1"},
                                                               {"status", "pending"},
                                                               {"captured_at", window_},
                                                               {"created_at", window_}}}));
    fake_.put_rows(std::string(kCheckPlansTable), json::array({{{"id", "p" + id},
                                                                {"window_id", "w1"},
                                                                {"organization_id", "org-1"},
                                                                {"station_id", "st-1"},
                                                                {"check_kind", "seal"},
                                                                {"trigger_point", "after_seal"},
                                                                {"status", "pending"},
                                                                {"created_at", window_}}}));
    state_->station_binding_cache.write_blocking()->reset();
  }
  std::vector<std::string> failures() const { return failures_.seen(); }
  json fetch_row(const std::string& id) {
    for (const json& r : fake_.rows(std::string(kFetchRequestsTable))) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  asio::thread_pool pool_{1};
  base::ConfigStore config_{base::HubConfig{}, pool_};
  rt::ManualClock clock_;
  std::shared_ptr<RunLoopEnv> env_ = std::make_shared<RunLoopEnv>();
  std::atomic<int> passes_{0};
  rt::Task loop_;
  std::string window_;
  int seq_ = 0;
  testing::TaskFailures failures_;
};

struct Reader {
  const char* method;
  std::string_view table;
};

void PrintTo(const Reader& r, std::ostream* os) { *os << r.method << ' ' << r.table; }

class SyncLoopReader : public SyncLoop, public ::testing::WithParamInterface<Reader> {};

TEST_P(SyncLoopReader, EveryWrongShapeCostsOnePassAtMost) {
  const Reader reader = GetParam();
  const std::string prefix = fmt::format("/rest/v1/{}?", reader.table);
  start();
  for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
    SCOPED_TRACE(shape.name);
    seed();
    fake_.script({reader.method, prefix, 200, shape.body, shape.headers});
    fake_.clear_requests();
    ASSERT_TRUE(next_pass()) << "the pass did not end";
    EXPECT_FALSE(sent(reader.method, prefix).empty()) << "the reader was not reached";
    EXPECT_EQ(log_.count(kPassFailed), 0u) << log_.text();

    fake_.clear_requests();
    ASSERT_TRUE(next_pass()) << "no pass after the wrong shape";
    EXPECT_FALSE(loop_.is_finished());
    EXPECT_FALSE(fake_.requests().empty());
  }
  EXPECT_TRUE(failures().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SyncLoopReader,
    ::testing::Values(Reader{"GET", kSegmentsTable}, Reader{"POST", kSegmentsTable},
                      Reader{"POST", kRecorderStatusTable}, Reader{"GET", kFetchRequestsTable},
                      Reader{"PATCH", kFetchRequestsTable}, Reader{"GET", kWindowsTable},
                      Reader{"GET", kKeyFramesTable}, Reader{"PATCH", kKeyFramesTable},
                      Reader{"GET", kPackCamerasTable}, Reader{"GET", kCheckPlansTable},
                      Reader{"PATCH", kCheckPlansTable}),
    [](const ::testing::TestParamInfo<Reader>& p) {
      return std::string(p.param.method) + "_" + std::string(p.param.table);
    });

// A window row that is no object fails its request, and the loop runs on.
TEST_F(SyncLoop, AWindowThatIsNoObjectFailsItsRequest) {
  start();
  for (const char* body : {"[null]", "[1]", "[\"w1\"]", "[[]]"}) {
    SCOPED_TRACE(body);
    seed();
    const std::string id = fmt::format("r{}", seq_);
    fake_.script({"GET", "/rest/v1/pack_video_windows?", 200, body});
    ASSERT_TRUE(next_pass());
    EXPECT_EQ(fetch_row(id)["status"], "failed");
    EXPECT_EQ(fetch_row(id)["error"], "找不到这个打包窗口，无法调取录像");
  }
  EXPECT_FALSE(loop_.is_finished());
  EXPECT_EQ(log_.count(kPassFailed), 0u) << log_.text();
  EXPECT_TRUE(failures().empty());
}

// A reply past the body cap is refused by the shared client path; one reader shows it.
TEST_F(SyncLoop, AReplyPastTheCapCostsOnePass) {
  start();
  seed();
  std::string big = "[" + std::string(cloud::kCloudBodyLimit, ' ') + "]";
  fake_.script({"GET", "/rest/v1/pack_video_fetch_requests?", 200, std::move(big)});
  ASSERT_TRUE(next_pass());
  EXPECT_EQ(log_.count("拉取调取任务失败"), 1u) << log_.text();
  fake_.clear_requests();
  ASSERT_TRUE(next_pass());
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_fetch_requests?").size(), 1u);
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace hub::recording
