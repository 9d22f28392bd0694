#pragma once
// The full synchronisation of the hub with the cloud device ledger: its row in `lumaroks`
// (the id kept as hub_row_id), one `devices` row per configured printer and scale, the removal
// of rows of devices no longer configured, and the device mapping of cloud print jobs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/config_store.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/platform/http.hpp"
#include "core/rt/clock.hpp"

namespace hub::cloud {

// What the ledger code needs beside its snapshot.
struct LedgerEnv {
  base::ConfigStore& config;
  boost::asio::thread_pool& pool;  // transfers and config.toml work
  rt::Clock* clock = &rt::system_clock();
  // The HTTP client of each new CloudClient; empty: one that trusts the system store. Only
  // tests set it (to trust their own CA).
  std::function<platform::http::Client()> http{};
};

// A CloudClient for the snapshot's binding, with a connection pool of its own.
CloudClient new_ledger_client(const LedgerEnv& env, const CloudContext& ctx);

struct LedgerSyncResult {
  CloudClient client;  // the run's client, for the caller's following requests
  DeviceMapping mapping;
};
using LedgerSyncOutcome = std::expected<LedgerSyncResult, std::string>;

// One run. Errors are the failed request's text, unchanged; rows written stay written. A
// caller may abandon the run at any wait.
[[nodiscard]] boost::asio::awaitable<LedgerSyncOutcome> sync_device_ledger(LedgerEnv env,
                                                                           CloudContext ctx);

// Sets a new hub row id in the live configuration and in config.toml (re-read, so that what
// another writer saved is kept). A caller that stops waiting leaves the lock held until the
// file is written.
[[nodiscard]] boost::asio::awaitable<void> write_back_hub_row_id(LedgerEnv env, std::string id);

enum class DeviceKind { Printer, Scale };

// Deletes the fetched rows of `kind` whose name is no longer configured, one at a time; each
// outcome is logged, none fails the caller.
[[nodiscard]] boost::asio::awaitable<void> clean_up_stale_device_rows(CloudClient client,
                                                                      const CloudContext& ctx,
                                                                      const nlohmann::json& fetched,
                                                                      DeviceKind kind);

// Stamps last_seen_at on every device row of the hub in one PATCH; nothing for an empty id.
// A failure is logged only.
[[nodiscard]] boost::asio::awaitable<void> touch_devices_last_seen(
    CloudClient client, std::string hub_row_id, rt::Clock& clock = rt::system_clock());

}  // namespace hub::cloud
