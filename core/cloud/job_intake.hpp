#pragma once
// What the job channel and the Realtime session run on: the ledger's services, the executor of
// cloud print jobs with its pull, and the timings (the system's values by default).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/cloud/ledger_sync.hpp"

namespace hub::cloud {

struct JobIntake {
  // Claims, prints and writes back one row.
  std::function<boost::asio::awaitable<void>(CloudClient, DeviceMapping, nlohmann::json)> execute;
  // Fetches the mapping's queued rows and hands each to `run`, one after another.
  std::function<boost::asio::awaitable<void>(
      CloudClient, DeviceMapping,
      std::function<boost::asio::awaitable<void>(CloudClient, DeviceMapping, nlohmann::json)>)>
      pull;
};

struct CloudTimings {
  std::chrono::milliseconds cycle_pause = std::chrono::seconds(5);
  std::chrono::milliseconds poll_interval = std::chrono::seconds(3);
  std::chrono::milliseconds realtime_connect = std::chrono::seconds(15);
  std::chrono::milliseconds realtime_join = std::chrono::seconds(15);
  std::chrono::milliseconds heartbeat_period = std::chrono::seconds(25);
  std::chrono::milliseconds ledger_period = std::chrono::seconds(60);
};

struct JobChannelEnv {
  LedgerEnv ledger;  // configuration, blocking pool, clock, test HTTP client
  JobIntake jobs;
  CloudTimings timings{};
};

// Runs one job to its end: a cancellation that arrives meanwhile (a deadline) waits for the
// write-back and then ends the caller with operation_aborted, so no further job starts.
[[nodiscard]] boost::asio::awaitable<void> run_job_to_end(const JobChannelEnv& env,
                                                          CloudClient client, DeviceMapping mapping,
                                                          nlohmann::json row);

// One pull whose rows each run to their end.
[[nodiscard]] boost::asio::awaitable<void> pull_jobs_to_end(const JobChannelEnv& env,
                                                            CloudClient client,
                                                            DeviceMapping mapping);

// The hub row's heartbeat: PATCH lumaroks "?id=eq.{id}" (encoded) with last_heartbeat_at; the
// outcome is dropped.
[[nodiscard]] boost::asio::awaitable<void> send_hub_heartbeat(const JobChannelEnv& env,
                                                              CloudClient client,
                                                              std::string hub_row_id);

}  // namespace hub::cloud
