#pragma once
// The print service behind a dispatcher, as a connection reaches it: a paired configuration on
// a private home, the event bus, the diagnostics queue, a scripted USB bus with one printer and
// a manual clock for the job and probe deadlines, for the printer action tests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/config_file.hpp"
#include "core/base/config_store.hpp"
#include "core/base/tokens.hpp"
#include "core/diag/diag_queue.hpp"
#include "core/platform/dirs.hpp"
#include "core/print/print_actions.hpp"
#include "core/print/print_service.hpp"
#include "core/print/print_tasks.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/timeout.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/hub_event.hpp"
#include "testing/hang_limit.hpp"
#include "testing/request_harness.hpp"
#include "testing/temp_env.hpp"
#include "testing/usb_fake.hpp"

namespace hub::print::test {

using namespace std::chrono_literals;
using hub::testing::kHangLimit;

inline base::PrinterEntry printer_entry(std::string device_id, std::string name,
                                        std::string connection, std::string address,
                                        std::string kind = "label") {
  base::PrinterEntry p;
  p.device_id = std::move(device_id);
  p.name = std::move(name);
  p.connection = std::move(connection);
  p.address = std::move(address);
  p.kind = std::move(kind);
  return p;
}

// A three-frame "~HS" answer with the four flags as given.
inline std::string host_status_reply(bool paper_out, bool paused, bool head_up, bool ribbon_out) {
  const auto flag = [](bool on) { return on ? "1" : "0"; };
  return std::string("\x02") + "030," + flag(paper_out) + "," + flag(paused) +
         ",1245,000,0,0,0,000,0,0,0\x03\r\n" + "\x02" + "001,0," + flag(head_up) + "," +
         flag(ribbon_out) + ",0,2,4,0,00000000,1,000\x03\r\n" + "\x02" + "1234,0\x03\r\n";
}

class PrintFixture : public ::testing::Test, protected hub::testing::RequestHarness {
 protected:
  PrintFixture() {
    // config.toml as a pairing leaves it: paired, no printers yet.
    EXPECT_TRUE(base::save_hub_config(hub::testing::paired_test_config()));
    // One USB printer on the bus: serial "S1", bulk OUT 0x01, bulk IN 0x81.
    namespace usb = platform::usb;
    bus_->add_device({{0x0A5F, 0x0166, "S1", "ZD421", 0, {}, std::nullopt},
                      {usb::config_descriptor({{0,
                                                0,
                                                {usb::endpoint_descriptor(0x01, usb::kBulk),
                                                 usb::endpoint_descriptor(0x81, usb::kBulk)}}})},
                      {},
                      {}});
    use_task_env(task_env());
  }

  // Nothing of a job may run on once the service, the fakes and the clock are gone.
  ~PrintFixture() override { runtime().stop(); }

  // Deadlines on the manual clock, transports on the real one (their limits far away), so a
  // test decides when a job or a probe runs out of time.
  PrintTaskEnv task_env() {
    PrintTaskEnv env{.blocking_pool = blocking_pool(), .usb = bus_};
    env.clock = &deadlines_;
    PrintLimits far;
    far.tcp_connect = far.tcp_copy_write = far.status_tcp_connect = far.status_tcp_read = 1h;
    far.usb_copy_write = far.status_usb_write = far.status_usb_read = 1h;
    env.limits = far;
    return env;
  }

  // A new service on `env`, with its actions behind a new dispatcher.
  void use_task_env(PrintTaskEnv env) {
    start(ws::ActionTable{});
    service_.reset();
    service_.emplace(config_, events(), diag_, std::move(env));
    ws::ActionTable table;
    register_print_actions(table, *service_);
    start(std::move(table));
  }

  void set_printers(std::vector<base::PrinterEntry> printers) {
    config_.write_blocking()->printers = std::move(printers);
  }
  std::vector<base::PrinterEntry> printers() { return config_.read_blocking()->printers; }

  // The next pushed event, as sent on the wire.
  std::string next_event() {
    auto got = runtime_.block_on(rt::with_timeout(events_rx_.recv(), kHangLimit));
    if (!got || !*got) {
      ADD_FAILURE() << "no event";
      std::abort();
    }
    return (*got)->text();
  }
  nlohmann::json next_event_data() { return nlohmann::json::parse(next_event()).at("data"); }

  // Moves the deadline clock to just before `limit` (the waiter still waits), then onto it.
  void pass_deadline(rt::Clock::duration limit, std::size_t waiting = 1) {
    deadlines_.wait_for_sleepers(waiting);
    deadlines_.advance(limit - 1ms);
    EXPECT_EQ(deadlines_.sleepers(), waiting);
    deadlines_.advance(1ms);
  }

  base::ConfigStore& config_ = config();
  rt::Runtime& runtime_ = runtime();
  rt::Receiver<ws::HubEvent> events_rx_ = events().subscribe();
  // The tally is read back from diag-state.json, so the real queue on the private home.
  diag::DiagQueue diag_{platform::hub_home_dir(), config(), blocking_pool()};
  rt::ManualClock deadlines_;
  std::shared_ptr<platform::usb::FakeBackend> bus_ = std::make_shared<platform::usb::FakeBackend>();
  std::optional<PrintService> service_;
};

}  // namespace hub::print::test
