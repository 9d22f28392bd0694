#pragma once
// The scale area behind a dispatcher, as a connection reaches it: the request harness (a
// paired configuration, the event bus, a runtime, one connection) with the ScaleService on a
// scripted HID bus and the scale actions registered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/rt/timeout.hpp"
#include "core/scale/scale_actions.hpp"
#include "core/scale/scale_service.hpp"
#include "core/ws/hub_event.hpp"
#include "testing/hang_limit.hpp"
#include "testing/hid_fake.hpp"
#include "testing/request_harness.hpp"

namespace hub::scale::test {

using namespace std::chrono_literals;
using hub::testing::kHangLimit;

// A generic ASCII scale on `port`.
inline base::ScaleEntry serial_entry(std::string id, std::string port,
                                     std::string protocol = "generic_ascii") {
  base::ScaleEntry e;
  e.device_id = std::move(id);
  e.name = "Scale " + e.device_id;
  e.port = std::move(port);
  e.protocol = std::move(protocol);
  return e;
}

// A HID scale by its device id.
inline base::ScaleEntry hid_entry(std::string id) {
  base::ScaleEntry e;
  e.device_id = std::move(id);
  e.name = "Scale " + e.device_id;
  e.family = "hid";
  return e;
}

// A HID scale of the point-of-sale page at `path` whose device id is "scale:" + serial.
inline platform::hid::DeviceInfo hid_scale_info(std::string path, std::string serial) {
  platform::hid::DeviceInfo info;
  info.path = std::move(path);
  info.vendor_id = 0x0922;
  info.product_id = 0x8003;
  info.usage_page = 0x8D;
  info.serial_number = std::move(serial);
  return info;
}

class ScaleHub : public ::testing::Test, protected hub::testing::RequestHarness {
 protected:
  ScaleHub() {
    register_scale_actions(table(), service_);
    start();
  }
  // The connection's streams are given back to the service, which goes before the harness.
  ~ScaleHub() override { end_connection(); }

  void set_scales(std::vector<base::ScaleEntry> scales) {
    config().write_blocking()->scales = std::move(scales);
  }

  // The next pushed event, as sent on the wire.
  std::string next_event() {
    auto got = runtime().block_on(rt::with_timeout(pushed_.recv(), kHangLimit));
    if (!got || !*got) {
      ADD_FAILURE() << "no event";
      std::abort();
    }
    return (*got)->text();
  }
  nlohmann::json next_event_data() { return nlohmann::json::parse(next_event()).at("data"); }
  // Waits until no event arrives for `quiet`; true when none came.
  bool quiet_for(std::chrono::milliseconds quiet) {
    return !runtime().block_on(rt::with_timeout(pushed_.recv(), quiet));
  }
  static nlohmann::json data_of(const ws::Response& r) { return r.data ? *r.data : nullptr; }

  rt::Receiver<ws::HubEvent> pushed_ = events().subscribe();
  std::shared_ptr<platform::hid::FakeBackend> hid_ = std::make_shared<platform::hid::FakeBackend>();
  ScaleService service_{config(), events(), blocking_pool(), hid_};
};

}  // namespace hub::scale::test
