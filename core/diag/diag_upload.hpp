#pragma once
// The diagnostics upload to the warehouse application the hub is bound to: the target taken
// from the binding, the request headers, the body, the receipt and the once-a-minute loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/secret.hpp"
#include "core/diag/diag_queue.hpp"
#include "core/diag/diag_record.hpp"
#include "core/platform/http.hpp"
#include "core/rt/clock.hpp"

namespace hub::diag {

inline constexpr std::string_view kDiagEventsPath = "/api/devices/diag-events";
inline constexpr std::size_t kDiagUploadBatch = 100;
inline constexpr std::chrono::seconds kDiagRequestTimeLimit{10};
inline constexpr std::chrono::seconds kDiagUploadInterval{60};

// The binding as one diagnostics request needs it.
struct DiagUploadTarget {
  std::string api_base;  // validated, no trailing "/"
  base::Secret anon_key;
  std::string organization_id;
  std::string hub_id;
  std::string brand;
  std::optional<std::string> hub_row_id;
  friend bool operator==(const DiagUploadTarget&, const DiagUploadTarget&) = default;
};

// The process-wide switch a receipt sets with `reporting_enabled` false; nothing clears it
// but the test hook.
bool diag_reporting_switched_off();
void switch_diag_reporting_off();
void reset_diag_reporting_switch_for_tests();

// The target of `config` (enabled, api_base accepted, anon key and organisation set), or none.
// The reporting switch plays no part here.
std::optional<DiagUploadTarget> diag_upload_target_of(const base::HubConfig& config);

// None once reporting is switched off; otherwise diag_upload_target_of under the read lock,
// held only for the copy.
[[nodiscard]] boost::asio::awaitable<std::optional<DiagUploadTarget>> load_diag_upload_target(
    base::ConfigStore& config);

// Authorization, Content-Type and x-hub-id. An anon key that a header value cannot carry gives
// an error text and no headers at all; such a hub id only leaves x-hub-id out.
std::expected<platform::http::Headers, std::string> diag_request_headers(
    const DiagUploadTarget& target);

// A new client with the 10 s time limit, or the reason it could not be built.
using DiagClientFactory = std::function<std::expected<platform::http::Client, std::string>()>;
std::expected<platform::http::Client, std::string> new_diag_http_client();

// What the upload loop and the bundle requests work with.
struct DiagLink {
  DiagQueue& queue;  // files, configuration, blocking pool and the pending bundle requests
  DiagClientFactory new_client = new_diag_http_client;
  rt::Clock* clock = &rt::system_clock();
  rt::Clock::duration interval = kDiagUploadInterval;
};

// The upload body: keys sorted, `hub_row_id` only when set and not empty.
nlohmann::json build_diag_upload_payload(const DiagUploadTarget& target,
                                         const std::vector<StoredDiagEvent>& events,
                                         const std::vector<DiagDailyCounts>& rollups);

// The rows of days before `today` ("YYYY-MM-DD"), in file order.
std::vector<DiagDailyCounts> pending_daily_rollups(const std::filesystem::path& home,
                                                   std::string_view today);

struct RollupKey {
  std::string date;
  std::string device_key;
  friend bool operator==(const RollupKey&, const RollupKey&) = default;
};

// Removes the rows whose date and device key match a key; returns the rows before and after.
struct RemovedRollups {
  std::size_t before = 0;
  std::size_t left = 0;
};
std::expected<RemovedRollups, std::string> remove_acked_rollups(const std::filesystem::path& home,
                                                                const std::vector<RollupKey>& keys);

// The receipt's readings: none when the key is missing or not an array.
std::optional<std::vector<std::uint64_t>> receipt_seqs(const nlohmann::json& receipt,
                                                       std::string_view key);
std::optional<std::vector<RollupKey>> receipt_rollup_keys(const nlohmann::json& receipt,
                                                          std::string_view key);

// A failed diagnostics request: before or while sending (headers, client, connection), or
// after the reply head while its body was read.
struct DiagSendError {
  bool reading_body = false;
  std::string text;
  std::optional<int> status;  // of the reply head, when it had come
};

// Sends one request to `api_base` + `path` with the target's headers and a fresh client.
[[nodiscard]] boost::asio::awaitable<std::expected<platform::http::Response, DiagSendError>>
send_diag_request(DiagLink& link, const DiagUploadTarget& target, platform::http::Method method,
                  std::string path, std::optional<std::string> body);

// One attempt: a summary ("empty", "disabled", "flushed N events, M rollups") or an error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> upload_diag_once(
    DiagLink& link);

// Forever: pause, upload, bundle poll. Never returns.
[[nodiscard]] boost::asio::awaitable<void> run_diag_upload_loop(DiagLink link);

}  // namespace hub::diag
