#pragma once
// A hub state on a private home with a runtime to call the dispatcher on, for the ws tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/hub_state.hpp"
#include "testing/temp_env.hpp"

namespace hub::ws::test {

inline constexpr std::string_view kSalt = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kCode = "234567";

inline base::HubConfig test_config() {
  base::HubConfig c;
  c.hub.token_salt = std::string(kSalt);
  c.hub.pairing_code = std::string(kCode);
  c.hub.hub_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  return c;
}

inline std::string pair_request(std::string_view code) {
  return std::string(R"({"id":"p","action":"hub.pair","params":{"code":")") + std::string(code) +
         "\"}}";
}

// A request for `action` with the given token.
inline std::string request_with_token(std::string_view action, std::string_view token) {
  return std::string(R"({"id":"r1","action":")") + std::string(action) + R"(","token":")" +
         std::string(token) + "\"}";
}

class HubFixture : public ::testing::Test {
 protected:
  explicit HubFixture(base::HubConfig config = test_config())
      : state_(std::make_shared<HubState>(std::move(config), clock_)) {}

  // One message through the dispatcher, as a connection hands it over.
  Response call(std::string text) {
    return runtime_.block_on(handle_request(state_, std::move(text), streams_));
  }
  // The reply as sent on the wire.
  std::string call_text(std::string text) { return serialize_response(call(std::move(text))); }

  // Pairs with the right code and returns the token.
  std::string pair() {
    Response r = call(pair_request(kCode));
    EXPECT_TRUE(r.ok) << serialize_response(r);
    return r.ok ? r.data->at("token").get<std::string>() : std::string();
  }

  static std::string error_code_of(const Response& r) {
    return r.error ? std::string(error_code_name(r.error->code)) : std::string("(ok)");
  }
  static std::string message_of(const Response& r) { return r.error ? r.error->message : ""; }

  hub::testing::TempHome home_;
  rt::ManualClock clock_;
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<HubState> state_;
  std::shared_ptr<ConnectionStreams> streams_ = std::make_shared<ConnectionStreams>();
};

}  // namespace hub::ws::test
