#pragma once
// A paired hub with printers, fake printers on loopback and a scripted USB bus, the pushed
// events and the log lines of several targets in one order, for the printer action tests.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/log.hpp"
#include "core/platform/usb_fake.hpp"
#include "core/rt/timeout.hpp"
#include "core/ws/print_tasks.hpp"
#include "core/ws/test/ws_test_support.hpp"

namespace hub::ws::test {

using namespace std::chrono_literals;

// What a test waits for at most before it calls the hub stuck.
inline constexpr auto kHangLimit = 60s;

// The lines that the given logger targets write while it lives, in the order they were
// written ("level message").
class OrderedLog {
 public:
  explicit OrderedLog(std::initializer_list<std::string_view> targets)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    for (std::string_view t : targets) {
      spdlog::logger& l = hub::log::get(t);
      l.sinks().push_back(sink_);
      loggers_.push_back({&l, l.level()});
      l.set_level(spdlog::level::trace);
    }
  }
  ~OrderedLog() {
    for (auto& [l, level] : loggers_) {
      l->set_level(level);
      std::erase(l->sinks(), sink_);
    }
  }
  OrderedLog(const OrderedLog&) = delete;
  OrderedLog& operator=(const OrderedLog&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines that contain `part`.
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<spdlog::logger*, spdlog::level::level_enum>> loggers_;
};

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

class PrinterFixture : public HubFixture {
 protected:
  PrinterFixture() {
    // One USB printer on the bus: serial "S1", bulk OUT 0x01, bulk IN 0x81.
    namespace usb = platform::usb;
    bus_->add_device({{0x0A5F, 0x0166, "S1", "ZD421"},
                      {usb::config_descriptor({{0,
                                                0,
                                                {usb::endpoint_descriptor(0x01, usb::kBulk),
                                                 usb::endpoint_descriptor(0x81, usb::kBulk)}}})},
                      {},
                      {}});
  }

  // Nothing of a job may run on once the fakes and the clock below are gone.
  ~PrinterFixture() override { runtime_.stop(); }

  void SetUp() override { token_ = pair(); }

  // Deadlines on the manual clock, transports on the real one (their limits far away), so a
  // test decides when a job or a probe runs out of time.
  PrintTaskEnv task_env() {
    PrintTaskEnv env;
    env.blocking_pool = &runtime_.blocking_pool();
    env.clock = &deadlines_;
    print::PrintLimits far;
    far.tcp_connect = far.tcp_copy_write = far.status_tcp_connect = far.status_tcp_read = 1h;
    far.usb_copy_write = far.status_usb_write = far.status_usb_read = 1h;
    env.limits = far;
    return env;
  }

  void set_printers(std::vector<base::PrinterEntry> printers) {
    write_hub_config_blocking(*state_)->printers = std::move(printers);
  }

  // A request with the pairing token and the given params.
  std::string request(std::string_view action, const nlohmann::json& params) const {
    nlohmann::json r = {{"id", "r1"}, {"action", action}, {"token", token_}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
  }
  Response call_action(std::string_view action, const nlohmann::json& params = nullptr) {
    return call(request(action, params));
  }
  // Runs the request in the background; the future gives the reply.
  std::future<Response> start_action(std::string_view action,
                                     const nlohmann::json& params = nullptr) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 handle_request(state_, request(action, params), streams_),
                                 boost::asio::use_future);
  }
  static Response reply_of(std::future<Response>& f) {
    if (f.wait_for(kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      std::abort();
    }
    return f.get();
  }

  // The next pushed event, as sent on the wire.
  std::string next_event() {
    auto got = runtime_.block_on(rt::with_timeout(events_.recv(), kHangLimit));
    if (!got || !*got) {
      ADD_FAILURE() << "no event";
      std::abort();
    }
    return serialize_hub_event(**got);
  }
  nlohmann::json next_event_data() { return nlohmann::json::parse(next_event()).at("data"); }
  bool no_event_waiting() { return !events_.try_recv().has_value(); }

  // Moves the deadline clock to just before `limit` (the waiter still waits), then onto it.
  void pass_deadline(rt::Clock::duration limit, std::size_t waiting = 1) {
    deadlines_.wait_for_sleepers(waiting);
    deadlines_.advance(limit - 1ms);
    EXPECT_EQ(deadlines_.sleepers(), waiting);
    deadlines_.advance(1ms);
  }

  std::string token_;
  rt::ManualClock deadlines_;
  ScopedPrintTaskEnv env_{task_env()};
  rt::Receiver<HubEvent> events_ = state_->events.subscribe();
  std::shared_ptr<platform::usb::FakeBackend> bus_ = std::make_shared<platform::usb::FakeBackend>();
  platform::usb::ScopedBackend installed_{bus_};
};

}  // namespace hub::ws::test
