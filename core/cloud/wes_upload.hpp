#pragma once
// Delivery of the WES outbox to the warehouse application's ingest endpoint: the oldest 100
// events, one POST each in queue order, until the first that is neither taken nor refused for
// good. Accepted and finally refused events leave the outbox in one rewrite at the end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud_client.hpp"
#include "core/wes/wes_record.hpp"

namespace hub::cloud {

// The ingest endpoint: the binding's checked api_base and the hub's cloud row id.
struct WesIngestTarget {
  std::string api_base;
  std::string hub_row_id;
};

inline constexpr std::size_t kWesUploadBatch = 100;

// The request body: every member of the event, keys in ascending order, job_id null when none.
nlohmann::json wes_event_body(const wes::StoredWesEvent& event);

// One POST with a client of its own (20 s). A final refusal is logged and counts as taken.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> post_wes_event(
    WesIngestTarget target, std::string credential, nlohmann::json event,
    boost::asio::thread_pool& pool);

// One pass over the outbox in `dir`. Never fails: everything is logged and left for a later
// pass. Without a target the events stay, with a notice once per process.
[[nodiscard]] boost::asio::awaitable<void> upload_wes_outbox_in(
    std::filesystem::path dir, CloudClient client, std::optional<WesIngestTarget> target);

// upload_wes_outbox_in the hub home directory.
[[nodiscard]] boost::asio::awaitable<void> upload_wes_outbox(CloudClient client,
                                                             std::optional<WesIngestTarget> target);

}  // namespace hub::cloud
