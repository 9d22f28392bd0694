#pragma once
// A paired hub with only the scale area built: the configuration, the event bus, a runtime,
// the ScaleService on a scripted HID bus, the dispatcher with the scale actions, and one
// connection to send requests on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/tokens.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/timeout.hpp"
#include "core/scale/scale_actions.hpp"
#include "core/scale/scale_service.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/hub_event.hpp"
#include "testing/hang_limit.hpp"
#include "testing/hid_fake.hpp"
#include "testing/temp_env.hpp"

namespace hub::scale::test {

using namespace std::chrono_literals;
using hub::testing::kHangLimit;

inline constexpr std::string_view kSalt = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kToken = "scale-test-token";

// A configuration paired with kToken.
inline base::HubConfig paired_config() {
  base::HubConfig c;
  c.hub.token_salt = std::string(kSalt);
  c.hub.token_hash = base::salted_token_hash(kSalt, kToken);
  c.hub.hub_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  return c;
}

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

class ScaleHub : public ::testing::Test {
 protected:
  void set_scales(std::vector<base::ScaleEntry> scales) {
    config_.write_blocking()->scales = std::move(scales);
  }

  // A request with the pairing token and the given params.
  static std::string request(std::string_view action, const nlohmann::json& params) {
    nlohmann::json r = {{"id", "r1"}, {"action", action}, {"token", kToken}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
  }
  // Runs the request on `connection` in the background; the future gives the reply.
  std::future<ws::Response> start_action(std::string_view action,
                                         const nlohmann::json& params = nullptr,
                                         ws::ConnectionScope* connection = nullptr) {
    return boost::asio::co_spawn(
        runtime_.executor(),
        dispatcher_.handle(request(action, params), connection ? *connection : connection_),
        boost::asio::use_future);
  }
  ws::Response call_action(std::string_view action, const nlohmann::json& params = nullptr,
                           ws::ConnectionScope* connection = nullptr) {
    auto reply = start_action(action, params, connection);
    return reply_of(reply);
  }
  static ws::Response reply_of(std::future<ws::Response>& f) {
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
    return (*got)->text();
  }
  nlohmann::json next_event_data() { return nlohmann::json::parse(next_event()).at("data"); }
  // Waits until no event arrives for `quiet`; true when none came.
  bool quiet_for(std::chrono::milliseconds quiet) {
    return !runtime_.block_on(rt::with_timeout(events_.recv(), quiet));
  }

  static std::string error_code_of(const ws::Response& r) {
    return r.error ? std::string(ws::error_code_name(r.error->code)) : std::string("(ok)");
  }
  static std::string message_of(const ws::Response& r) { return r.error ? r.error->message : ""; }
  static nlohmann::json data_of(const ws::Response& r) { return r.data ? *r.data : nullptr; }

  hub::testing::TempHome home_;
  rt::Runtime runtime_{2, 4};
  base::ConfigStore config_{paired_config(), runtime_.blocking_pool()};
  ws::EventBus bus_;
  rt::Receiver<ws::HubEvent> events_ = bus_.subscribe();
  std::shared_ptr<platform::hid::FakeBackend> hid_ = std::make_shared<platform::hid::FakeBackend>();
  ScaleService service_{config_, bus_, runtime_.blocking_pool(), hid_};
  ws::Dispatcher dispatcher_{[this] {
                               ws::ActionTable table;
                               register_scale_actions(table, service_);
                               return table;
                             }(),
                             config_};
  ws::ConnectionScope connection_;
};

}  // namespace hub::scale::test
