#pragma once
// The cloud print jobs against the fake cloud over TLS: a configuration of printers (a
// loopback label printer, recording print queues), a recording diagnostics sink, a manual
// clock for the job limits and the late deletion, and a private temp directory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config_store.hpp"
#include "core/cloud/print_job.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_printer.hpp"
#include "testing/hang_limit.hpp"
#include "testing/print_queue_fake.hpp"
#include "testing/temp_env.hpp"
#include "testing/usb_fake.hpp"

namespace hub::cloud::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline base::PrinterEntry printer(std::string device_id, std::string name, std::string connection,
                                  std::string address, std::string kind) {
  base::PrinterEntry p;
  p.device_id = std::move(device_id);
  p.name = std::move(name);
  p.connection = std::move(connection);
  p.address = std::move(address);
  p.kind = std::move(kind);
  return p;
}

class PrintJobFixture : public ::testing::Test {
 protected:
  PrintJobFixture() {
    env_vars_.set("XDG_RUNTIME_DIR", runtime_dir_.path().string());
    fake_.create_table("print_jobs");
    queues_->add_queue("Office");
  }
  ~PrintJobFixture() override { runtime_.stop(); }

  // Deadlines on the manual clock; the transports' own limits far away.
  print::PrintTaskEnv task_env() {
    print::PrintTaskEnv env{.blocking_pool = runtime_.blocking_pool(),
                            .usb = std::make_shared<platform::usb::FakeBackend>()};
    env.clock = &clock_;
    print::PrintLimits far;
    far.tcp_connect = far.tcp_copy_write = far.status_tcp_connect = far.status_tcp_read = 1h;
    far.usb_copy_write = far.status_usb_write = far.status_usb_read = 1h;
    env.limits = far;
    env.queues = queues_;
    env.engine_folder = HUB_PDF_ENGINE_DIR;
    return env;
  }

  void set_printers(std::vector<base::PrinterEntry> printers) {
    config_.write_blocking()->printers = std::move(printers);
  }

  // Puts the row in the table as "queued" (unless it has a status) and runs the job to its end.
  void queue(json row) {
    if (!row.contains("status")) row["status"] = "queued";
    fake_.put_rows("print_jobs", json::array({row}));
  }
  void run(json row) { runtime_.block_on(execute_print_job(env_, client_, mapping_, row)); }
  std::future<void> start(json row) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 execute_print_job(env_, client_, mapping_, std::move(row)),
                                 boost::asio::use_future);
  }
  std::future<void> start_pull() {
    return boost::asio::co_spawn(runtime_.executor(),
                                 pull_queued_print_jobs(env_, client_, mapping_),
                                 boost::asio::use_future);
  }
  // Passes the deadline the job waits on, then at most one second of wind-down, until the job
  // ends; a late deletion started meanwhile moves on by that second at most.
  void pass_limit(std::future<void>& job, rt::Clock::duration limit) {
    clock_.wait_for_sleepers(1);
    clock_.advance(limit);
    const auto give_up = std::chrono::steady_clock::now() + hub::testing::kHangLimit;
    bool wound_down = false;
    while (job.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the job never ended";
      if (!wound_down && clock_.sleepers() > 0) {
        clock_.advance(1s);
        wound_down = true;
      }
    }
    job.get();
  }

  json row_in_table(const std::string& id) const {
    for (const json& r : fake_.rows("print_jobs")) {
      if (r.value("id", "") == id) return r;
    }
    return nullptr;
  }
  std::vector<hub::testing::FakeRequest> requests_to(std::string_view method) const {
    std::vector<hub::testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  std::vector<std::filesystem::path> temp_files() const {
    std::vector<std::filesystem::path> files;
    const auto dir = runtime_dir_.path() / "ternvale-hub";
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    return files;
  }

  hub::testing::ScopedEnv env_vars_;
  hub::testing::TempDir runtime_dir_;
  hub::testing::FakeCloud fake_;
  rt::Runtime runtime_{2, 8};
  rt::ManualClock clock_;
  std::shared_ptr<platform::print_queue::FakeBackend> queues_ =
      std::make_shared<platform::print_queue::FakeBackend>();
  base::ConfigStore config_{base::HubConfig{}, runtime_.blocking_pool()};
  hub::testing::RecordingDiagSink diag_;
  PrintJobEnv env_{config_, diag_, task_env()};
  CloudClient client_ = new_cloud_client(
      fake_.base_url(), base::Secret(std::string("anon")), "org-1",
      platform::http::Client::create_trusting_only(fake_.ca_pem()), runtime_.blocking_pool());
  DeviceMapping mapping_;
};

}  // namespace hub::cloud::test
