#pragma once
// What the ws tests build a hub's WebSocket side from: a private home, a configuration store
// on a blocking pool, an event bus, a recording diagnostics sink, the pairing brake on a manual
// clock, the action table (the hub's own actions plus whatever a test adds), the dispatcher
// over it, one connection's scope, and a runtime to call the dispatcher on.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/actions_hub.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/hub_event.hpp"
#include "core/ws/pair_throttle.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/request_harness.hpp"
#include "testing/temp_env.hpp"

namespace hub::ws::test {

inline constexpr std::string_view kSalt = hub::testing::kTestSalt;
inline constexpr std::string_view kCode = hub::testing::kTestCode;
inline constexpr std::string_view kVersion = "0.1.14";

// Never paired: no token hash.
inline base::HubConfig test_config() { return hub::testing::unpaired_test_config(); }

inline std::string pair_request(std::string_view code) {
  return std::string(R"({"id":"p","action":"hub.pair","params":{"code":")") + std::string(code) +
         "\"}}";
}

// A request for `action` with the given token.
inline std::string request_with_token(std::string_view action, std::string_view token) {
  return std::string(R"({"id":"r1","action":")") + std::string(action) + R"(","token":")" +
         std::string(token) + "\"}";
}

class WsFixture : public ::testing::Test {
 protected:
  explicit WsFixture(std::size_t io_threads = 2, base::HubConfig config = test_config(),
                     rt::IoContexts contexts = rt::IoContexts::Shared)
      : config_(std::move(config), pool_), runtime_(io_threads, pool_, contexts) {
    table_ = hub_table();
  }
  // Nothing may run on once the parts go: connections and requests refer to them.
  ~WsFixture() override {
    runtime_.stop();
    pool_.join();
  }

  // A table with the hub's own actions only.
  ActionTable hub_table() {
    ActionTable t;
    register_hub_actions(t, HubActionDeps{config_, throttle_, kVersion});
    return t;
  }
  // The table the dispatcher is built from; add to it before the first request.
  ActionTable& table() {
    if (dispatcher_) {
      ADD_FAILURE() << "the dispatcher is built already";
      std::abort();
    }
    return table_;
  }
  const Dispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_.emplace(std::move(table_), config_, clock_, line_limits_);
    return *dispatcher_;
  }

  // One message through the dispatcher, as a connection hands it over.
  Response call(std::string text) { return call(std::move(text), connection_); }
  Response call(std::string text, ConnectionScope& connection) {
    return runtime_.block_on(dispatcher().handle(std::move(text), connection));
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
  boost::asio::thread_pool pool_{2};
  base::ConfigStore config_;
  EventBus events_;
  hub::testing::RecordingDiagSink diag_;
  rt::ManualClock clock_;
  PairThrottle throttle_{clock_};
  // How the dispatcher holds back the lines of requests without a token; set before the first.
  log::ThrottleLimits line_limits_;
  ConnectionScope connection_;

 private:
  ActionTable table_;
  std::optional<Dispatcher> dispatcher_;

 protected:
  // Last: its io_context, with what is left of the tasks, goes first.
  rt::Runtime runtime_;
};

}  // namespace hub::ws::test
