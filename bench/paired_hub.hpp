#pragma once
// The ternvale-hub executable as a benchmark runs it: a child with its default configuration
// and log in a private home, on a free port, paired through "hub.pair". HUB_BENCH_EXECUTABLE
// names another build (empty: this one), so that two builds can be compared in one sitting.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/test/running_hub.hpp"
#include "testing/ws_client.hpp"

namespace hub::bench {

struct PairedHub {
  app::test::RunningHub hub;
  std::string token;

  // Starts the hub and pairs; throws when either fails.
  PairedHub() {
    const char* program = std::getenv("HUB_BENCH_EXECUTABLE");
    if (program != nullptr && *program != 0) hub.program = program;
    if (!hub.start()) fail("the hub did not start");
    auto client = testing::SimpleWsClient::connect(hub.port, std::chrono::seconds(10));
    if (!client) fail("cannot connect to the hub");
    token = hub.pair(*client);
    if (token.empty()) fail("pairing failed");
  }

 private:
  // Stops the child first: nothing may catch the throw, and a terminate runs no destructors,
  // which would leave the hub running after the benchmark.
  [[noreturn]] void fail(const char* what) {
    if (hub.process && !hub.process->exit_status()) {
      hub.runtime.block_on(hub.process->stop(std::chrono::seconds(10)));
    }
    throw std::runtime_error(what);
  }
};

}  // namespace hub::bench
