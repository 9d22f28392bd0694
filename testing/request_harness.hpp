#pragma once
// For tests of the WebSocket actions an area registers: a configuration store on a private
// home, already paired with a known token, an event bus, a recording diagnostics sink, a
// runtime, and a dispatcher over the area's table. Build the area's service from these parts,
// register its actions into table(), then call start().
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/tokens.hpp"
#include "core/rt/runtime.hpp"
#include "core/ws/action_table.hpp"
#include "core/ws/connection_scope.hpp"
#include "core/ws/dispatcher.hpp"
#include "core/ws/envelope.hpp"
#include "core/ws/hub_event.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/hang_limit.hpp"
#include "testing/temp_env.hpp"

namespace hub::testing {

inline constexpr std::string_view kTestSalt = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kTestCode = "234567";
inline constexpr std::string_view kTestToken = "test-token-0123456789abcdef";

// A configuration that was never paired: salt, code and hub id only.
inline base::HubConfig unpaired_test_config() {
  base::HubConfig c;
  c.hub.token_salt = std::string(kTestSalt);
  c.hub.pairing_code = std::string(kTestCode);
  c.hub.hub_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  return c;
}

// A configuration paired with kTestToken.
inline base::HubConfig paired_test_config() {
  base::HubConfig c = unpaired_test_config();
  c.hub.token_hash = base::salted_token_hash(kTestSalt, kTestToken);
  return c;
}

class RequestHarness {
 public:
  explicit RequestHarness(base::HubConfig config = paired_test_config())
      : config_(std::move(config), pool_) {}
  // Nothing of a request may run on once the parts below are gone; pool jobs end while the
  // io_context they report to still exists.
  ~RequestHarness() {
    runtime_.stop();
    pool_.stop();
    pool_.join();
  }
  RequestHarness(const RequestHarness&) = delete;
  RequestHarness& operator=(const RequestHarness&) = delete;

  base::ConfigStore& config() { return config_; }
  ws::EventBus& events() { return events_; }
  RecordingDiagSink& diag() { return diag_; }
  rt::Runtime& runtime() { return runtime_; }
  boost::asio::thread_pool& blocking_pool() { return pool_; }
  ws::ActionTable& table() { return table_; }
  ws::ConnectionScope& connection() { return *connection_; }

  // Builds the dispatcher from the table as registered so far.
  void start() { start(std::move(table_)); }
  // Puts a dispatcher over `table` in place of the one before.
  void start(ws::ActionTable table) {
    dispatcher_.reset();
    dispatcher_.emplace(std::move(table), config_);
  }

  // A request with the paired token and the given params (none when null).
  static std::string request(std::string_view action, const nlohmann::json& params = nullptr,
                             std::string_view token = kTestToken) {
    nlohmann::json r = {{"id", "r1"}, {"action", action}, {"token", token}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
  }
  // One message through the dispatcher, as a connection hands it over.
  ws::Response call(std::string text) {
    return runtime_.block_on(dispatcher().handle(std::move(text), *connection_));
  }
  ws::Response call_action(std::string_view action, const nlohmann::json& params = nullptr) {
    return call(request(action, params));
  }
  // Runs the request in the background; the future gives the reply.
  std::future<ws::Response> start_action(std::string_view action,
                                         const nlohmann::json& params = nullptr) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 dispatcher().handle(request(action, params), *connection_),
                                 boost::asio::use_future);
  }
  static ws::Response reply_of(std::future<ws::Response>& f) {
    if (f.wait_for(kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      std::abort();
    }
    return f.get();
  }
  // Ends the connection the requests came on: what they left in its scope is released.
  void end_connection() {
    connection_->close();
    connection_ = std::make_unique<ws::ConnectionScope>();
  }

  static std::string error_code_of(const ws::Response& r) {
    return r.error ? std::string(ws::error_code_name(r.error->code)) : std::string("(ok)");
  }
  static std::string message_of(const ws::Response& r) { return r.error ? r.error->message : ""; }

  // The dispatcher start() built.
  const ws::Dispatcher& dispatcher() {
    if (!dispatcher_) {
      ADD_FAILURE() << "RequestHarness::start() was not called";
      std::abort();
    }
    return *dispatcher_;
  }

 private:
  TempHome home_;
  boost::asio::thread_pool pool_{4};
  base::ConfigStore config_;
  ws::EventBus events_;
  RecordingDiagSink diag_;
  rt::Runtime runtime_{2, pool_};
  ws::ActionTable table_;
  std::optional<ws::Dispatcher> dispatcher_;
  std::unique_ptr<ws::ConnectionScope> connection_ = std::make_unique<ws::ConnectionScope>();
};

}  // namespace hub::testing
