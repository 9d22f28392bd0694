#pragma once
// What the benchmarks that run the hub service in process share: a config that accepts one
// token, the service started on a runtime, waits for pushed events, and percentiles.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/tokens.hpp"
#include "core/rt/runtime.hpp"
#include "core/ws/hub_state.hpp"
#include "core/ws/service.hpp"
#include "testing/ws_client.hpp"

namespace hub::bench {

// An empty configuration that is paired with `token`.
inline base::HubConfig config_paired_with(const std::string& token) {
  base::HubConfig config;
  config.hub.token_salt = base::new_token_salt();
  config.hub.token_hash = base::salted_token_hash(config.hub.token_salt, token);
  return config;
}

// Starts the WebSocket service on a free loopback port of `rt` and returns that port.
inline std::uint16_t start_ws_service(rt::Runtime& rt, std::shared_ptr<ws::HubState> state) {
  std::promise<std::uint16_t> bound;
  ws::WsServiceOptions options;
  options.port = 0;
  options.on_listening = [&](boost::asio::ip::tcp::endpoint e) { bound.set_value(e.port()); };
  boost::asio::co_spawn(rt.executor(), ws::run_ws_service(std::move(state), false, options),
                        boost::asio::detached);
  return bound.get_future().get();
}

// The value below which the fraction `q` of the samples lie; 0 for none.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Reads until the event `name` whose data `match` accepts; false when the connection fails or
// `limit` passes between two messages.
template <typename Match>
bool wait_event(testing::SimpleWsClient& client, std::string_view name, Match match,
                std::chrono::milliseconds limit) {
  for (;;) {
    auto msg = client.recv_text(limit);
    if (!msg) return false;
    auto j = nlohmann::json::parse(*msg);
    if (j.value("event", "") == name && match(j["data"])) return true;
  }
}

}  // namespace hub::bench
