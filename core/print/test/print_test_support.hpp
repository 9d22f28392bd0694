#pragma once
// Shared by the printing tests: a runtime, a scripted USB bus, printer entries and running
// calls in the background while a test drives a fake printer or a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/log.hpp"
#include "core/print/print_env.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "testing/hang_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/usb_fake.hpp"

namespace hub::print::test {

using namespace std::chrono_literals;

inline base::PrinterEntry label_printer(std::string connection, std::string address,
                                        std::string name, std::string device_id) {
  base::PrinterEntry p;
  p.device_id = std::move(device_id);
  p.name = std::move(name);
  p.connection = std::move(connection);
  p.address = std::move(address);
  p.kind = "label";
  return p;
}

inline base::PrinterEntry usb_printer(std::string address = "S1", std::string name = "P") {
  return label_printer("usb", std::move(address), std::move(name), "p-1");
}

inline base::PrinterEntry network_printer(std::string address, std::string name = "Zebra 1") {
  return label_printer("network", std::move(address), std::move(name), "dev-1");
}

// Waits for a result that only fails to come when something is broken.
template <typename T>
T get_or_fail(std::future<T>& f) {
  if (f.wait_for(hub::testing::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    std::abort();
  }
  return f.get();
}

// A runtime, a manual clock for the limits, an empty USB bus, and diag lines captured with
// debug logging on.
class PrintTest : public ::testing::Test {
 protected:
  PrintTest() { log::set_debug_logging(true); }
  ~PrintTest() override { log::set_debug_logging(false); }

  PrintEnv env(PrintLimits limits = {}) {
    return PrintEnv(rt_.blocking_pool(), bus_, clock_, limits);
  }

  // With one call waiting on the clock: moves time to just before `limit` (the call still
  // waits), then onto it.
  void pass_limit(rt::Clock::duration limit) {
    clock_.wait_for_sleepers(1);
    clock_.advance(limit - 1ms);
    EXPECT_EQ(clock_.sleepers(), 1u);
    clock_.advance(1ms);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }
  // Starts the call on the runtime; the future gives its result.
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(a),
                          [p = std::move(p)](std::exception_ptr e, T v) mutable {
                            if (e) {
                              p.set_exception(e);
                            } else {
                              p.set_value(std::move(v));
                            }
                          });
    return f;
  }

  // Declared so that the runtime stops first and the capture goes last.
  hub::testing::LogCapture diag_{"diag"};
  std::shared_ptr<platform::usb::FakeBackend> bus_ = std::make_shared<platform::usb::FakeBackend>();
  rt::ManualClock clock_;
  rt::Runtime rt_{2, 2};
};

// Puts one printer on the bus (serial "S1", bulk OUT 0x01 and, unless told otherwise, bulk IN
// 0x81).
class UsbPrintTest : public PrintTest {
 protected:
  explicit UsbPrintTest(bool with_in_endpoint = true) {
    namespace usb = platform::usb;
    std::vector<usb::Bytes> endpoints = {usb::endpoint_descriptor(0x01, usb::kBulk)};
    if (with_in_endpoint) endpoints.push_back(usb::endpoint_descriptor(0x81, usb::kBulk));
    bus_->add_device({{0x0A5F, 0x0166, "S1", "ZD421", 0, {}, std::nullopt},
                      {usb::config_descriptor({{0, 0, std::move(endpoints)}})},
                      {},
                      {}});
  }

  // The diag lines (without the level) that contain `part`.
  std::vector<std::string> diag_lines_with(std::string_view part) const {
    std::vector<std::string> lines;
    std::istringstream in(diag_.text());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("info ") && line.find(part) != std::string::npos) {
        lines.push_back(line.substr(5));
      }
    }
    return lines;
  }

  // Waits until the device is closed again (the release may finish on the pool after the
  // call returned, when the call was abandoned).
  void wait_released() const {
    const auto give_up = std::chrono::steady_clock::now() + hub::testing::kHangLimit;
    while (bus_->open_handles() != 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the USB device was not released";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

}  // namespace hub::print::test
