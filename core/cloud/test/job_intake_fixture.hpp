#pragma once
// The job intake against the fake cloud and its Realtime peer over TLS, on a manual clock, with
// a recording executor whose jobs can take a while and a pull that records its calls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config_store.hpp"
#include "core/cloud/job_intake.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_realtime.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::cloud::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Polls `done` until it holds or the hang limit passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = testing::kHangLimit) {
  return testing::wait_until(std::move(done), limit, std::chrono::milliseconds(2));
}

// A configured label printer on the network at `address`.
inline base::PrinterEntry network_printer(std::string name, std::string address) {
  base::PrinterEntry p;
  p.device_id = "net:" + address;
  p.name = std::move(name);
  p.kind = "label";
  p.connection = "network";
  p.address = std::move(address);
  return p;
}

// Records every row it is given; each job sleeps `job_time` on the clock between its start
// and its end, and marks the row "done" in the fake's table at its end.
struct RecordingExecutor {
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<std::string> finished;
  std::vector<std::size_t> pulls;  // mapping size of each pull
  std::vector<json> queued;        // what the next pull returns
  rt::Clock::duration job_time{0};

  JobIntake intake(rt::Clock& clock) {
    JobIntake j;
    j.execute = [this, &clock](CloudClient, DeviceMapping,
                               json row) -> boost::asio::awaitable<void> {
      return job(clock, row.value("id", ""));
    };
    j.pull = [this](
                 CloudClient c, DeviceMapping m,
                 std::function<boost::asio::awaitable<void>(CloudClient, DeviceMapping, json)> run)
        -> boost::asio::awaitable<void> {
      return pull(std::move(c), std::move(m), std::move(run));
    };
    return j;
  }
  boost::asio::awaitable<void> job(rt::Clock& clock, std::string id) {
    {
      std::lock_guard lk(mu);
      started.push_back(id);
    }
    if (job_time.count() > 0) co_await clock.sleep(job_time);
    std::lock_guard lk(mu);
    finished.push_back(id);
  }
  boost::asio::awaitable<void> pull(
      CloudClient c, DeviceMapping m,
      std::function<boost::asio::awaitable<void>(CloudClient, DeviceMapping, json)> run) {
    std::vector<json> rows;
    {
      std::lock_guard lk(mu);
      pulls.push_back(m.size());
      if (!m.empty()) rows = std::exchange(queued, {});
    }
    for (json& row : rows) {
      json one = std::move(row);
      co_await run(c, m, std::move(one));
    }
  }
  std::size_t pull_count() {
    std::lock_guard lk(mu);
    return pulls.size();
  }
  std::vector<std::string> started_ids() {
    std::lock_guard lk(mu);
    return started;
  }
  std::vector<std::string> finished_ids() {
    std::lock_guard lk(mu);
    return finished;
  }
};

class JobIntakeFixture : public ::testing::Test {
 protected:
  JobIntakeFixture() {
    home_.env().set("COMPUTERNAME", "station");
    fake_.create_table("lumaroks");
    fake_.create_table("devices");
    fake_.create_table("print_jobs");
    base::HubConfig c;
    c.hub.token_salt = "salt";
    c.hub.token_hash = "hash";
    c.hub.hub_id = "1a2b3c4d-0000-4000-8000-000000000000";
    c.cloud.enabled = true;
    c.cloud.supabase_url = fake_.base_url();
    c.cloud.supabase_anon_key = base::Secret(std::string(kKey));
    c.cloud.organization_id = "org-1";
    c.cloud.hub_row_id = "hub-1";
    *config_.write_blocking() = c;
  }
  ~JobIntakeFixture() override { runtime_.stop(); }

  static constexpr std::string_view kKey = "anon-key-SECRET";

  LedgerEnv ledger_env() {
    std::string ca = fake_.ca_pem();
    return LedgerEnv{config_, runtime_.blocking_pool(), &clock_,
                     [ca] { return platform::http::Client::create_trusting_only(ca); }};
  }
  JobChannelEnv env() { return JobChannelEnv{ledger_env(), exec_.intake(clock_), timings_}; }
  CloudClient client() {
    return new_cloud_client(fake_.base_url(), base::Secret(std::string(kKey)), "org-1",
                            platform::http::Client::create_trusting_only(fake_.ca_pem()),
                            runtime_.blocking_pool());
  }
  std::vector<testing::FakeRequest> requests_to(std::string_view path_part) {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.target.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    // On a strand, as the hub's tasks run: the branches of an awaited || share one.
    return boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), std::move(a),
                                 boost::asio::use_future);
  }
  // Moves the clock on once the flow waits on exactly `sleepers` sleeps.
  void advance_when_waiting(rt::Clock::duration d, std::size_t sleepers = 1) {
    clock_.wait_for_sleepers(sleepers);
    clock_.advance(d);
  }

  testing::TempHome home_;
  testing::FakeCloud fake_;
  testing::FakeRealtime realtime_{fake_};
  rt::Runtime runtime_{2, 4};
  rt::ManualClock clock_;
  base::ConfigStore config_{base::HubConfig{}, runtime_.blocking_pool()};
  RecordingExecutor exec_;
  CloudTimings timings_{};
};

}  // namespace hub::cloud::test
