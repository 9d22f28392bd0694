#pragma once
// Whether the hub may talk to its cloud project now, and one snapshot of what the cloud code
// needs when it may: credentials, organisation, the hub's cloud row and name, the configured
// devices. Every cloud loop takes a fresh one at the start of each cycle.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/secret.hpp"

namespace hub::cloud {

struct CloudContext {
  std::string supabase_url;  // as stored; the REST client drops trailing "/" itself
  base::Secret supabase_anon_key;
  std::string organization_id;
  std::string hub_name;  // machine name, "-", the first 8 characters of hub_id
  std::string platform;
  std::vector<base::PrinterEntry> printers;
  std::vector<base::ScaleEntry> scales;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> hub_row_id;
  std::optional<std::string> api_base;  // validated and normalised; none when rejected
  friend bool operator==(const CloudContext&, const CloudContext&) = default;
};

// Bound and paired: cloud enabled, URL, anon key and organisation not empty (blanks count as
// set), and a token hash present.
bool cloud_binding_ready(const base::HubConfig& config);

// The snapshot of `config`, or none when the binding is not ready.
std::optional<CloudContext> cloud_context_of(const base::HubConfig& config);

// cloud_context_of under the configuration's read lock, held only for the copy.
[[nodiscard]] boost::asio::awaitable<std::optional<CloudContext>> load_cloud_context(
    base::ConfigStore& config);

// The machine name of the hub's cloud identity: COMPUTERNAME, HOSTNAME, the system host name,
// else "hub".
std::string machine_hostname();

// The platform the hub row carries.
std::string_view platform_name();

// `machine`, "-", and the first 8 characters of `hub_id` (all of it when shorter).
std::string hub_name_for(std::string_view machine, std::string_view hub_id);

// UTC as "2025-01-02T03:04:05.006Z": milliseconds cut, not rounded, always three digits.
std::string utc_rfc3339_millis(std::chrono::system_clock::time_point t);
std::string utc_now_rfc3339();

}  // namespace hub::cloud
