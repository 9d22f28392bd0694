#pragma once
// The read-only fallback of the device ledger: a device mapping rebuilt from the rows the
// cloud already has, without writing anything, and the 15-second loop that serves the WES
// step with it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/cloud/ledger_sync.hpp"

namespace hub::cloud {

struct FallbackMapping {
  CloudClient client;
  DeviceMapping mapping;
  std::string hub_row_id;  // empty when none was found
};

// At most two GETs: the hub row by name when the snapshot has no id (only for names of ASCII
// letters, digits, "-", "." and "_"), then its device rows. Never fails: an empty mapping.
[[nodiscard]] boost::asio::awaitable<FallbackMapping> load_fallback_mapping(LedgerEnv env,
                                                                            CloudContext ctx);

// Whether LUMAROK_WES_CLAIM_ENABLED is "1" or "true" in any letter case (read at every call).
bool wes_claim_enabled();

// The WES step of one cycle: the outbox upload (to the binding's api_base, when it has one)
// and, when switched on, the job poll; while it is off the notice is logged once per process.
[[nodiscard]] boost::asio::awaitable<void> run_wes_step(CloudClient client, DeviceMapping mapping,
                                                        std::string hub_row_id, CloudContext ctx);

// Every `period` after the previous cycle ended: a fresh snapshot, the fallback mapping and,
// when a printer is mapped, the WES step. Never returns.
[[nodiscard]] boost::asio::awaitable<void> run_ledger_fallback_loop(
    LedgerEnv env, std::chrono::milliseconds period = std::chrono::seconds(15));

}  // namespace hub::cloud
