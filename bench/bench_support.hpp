#pragma once
// What the benchmarks that run the hub service in process share: a config that accepts one
// token, the service started on a runtime, waits for pushed events, and percentiles.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/hub.hpp"
#include "bench/rounds.hpp"
#include "core/base/config.hpp"
#include "core/base/tokens.hpp"
#include "core/rt/runtime.hpp"
#include "testing/ws_client.hpp"

namespace hub::bench {

// An empty configuration that is paired with `token`.
inline base::HubConfig config_paired_with(const std::string& token) {
  base::HubConfig config;
  config.hub.token_salt = base::new_token_salt();
  config.hub.token_hash = base::salted_token_hash(config.hub.token_salt, token);
  return config;
}

// The hub's services, built as start-up builds them, with the WebSocket service listening.
struct RunningServices {
  std::unique_ptr<app::Hub> hub;
  std::uint16_t port = 0;
};

// Builds the services and starts the WebSocket service on a free loopback port.
inline RunningServices start_hub(base::HubConfig config, app::HubOptions options = {}) {
  std::promise<std::uint16_t> bound;
  options.ws.port = 0;
  options.ws.on_listening = [&](boost::asio::ip::tcp::endpoint e) { bound.set_value(e.port()); };
  RunningServices out;
  out.hub = std::make_unique<app::Hub>(std::move(config), std::move(options));
  out.hub->start_ws_service();
  out.port = bound.get_future().get();
  return out;
}

// Keeps this process, and every thread it starts from now on, on `cpus` of the CPUs it may use
// (the last ones; HUB_BENCH_CPUS overrides the count, 0 leaves the process where it is). A hub
// and its reference measured in turn then run on the same CPUs, so where the machine happens
// to place their threads weighs the same on both. Returns the count kept, 0 for none.
inline int pin_to_cpus(int cpus) {
  if (const char* env = std::getenv("HUB_BENCH_CPUS")) cpus = std::atoi(env);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpus <= 0 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int n = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && n < cpus; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ++n;
    }
  }
  if (n < cpus) return 0;  // too few to pin to: leave it as it is
  return sched_setaffinity(0, sizeof(kept), &kept) == 0 ? n : 0;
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
