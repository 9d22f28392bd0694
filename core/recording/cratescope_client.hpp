#pragma once
// The recording module's cloud calls: PostgREST tables under /rest/v1/ and uploads to the
// "crate-scope" bucket, 30 s per request, with the recording's own error texts. One client,
// and so one connection pool, per sync pass. Nothing here logs or retries.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/secret.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/platform/http.hpp"

namespace hub::recording {

inline constexpr std::chrono::milliseconds kCratescopeRequestLimit = std::chrono::seconds(30);

// The texts of the recording's cloud failures.
extern const cloud::RequestTexts kCratescopeTexts;

struct CratescopeClient {
  // base_url (no trailing "/"), anon_key, organization_id and the HTTP client.
  cloud::CloudClient cloud;
  // The hub's cloud row id; empty when there is none.
  std::string hub_id;

  const std::string& organization_id() const { return cloud.organization_id; }
};

// `supabase_url` is taken as given, http included; only trailing slashes go.
CratescopeClient new_cratescope_client(std::string_view supabase_url, const base::Secret& anon_key,
                                       std::string_view organization_id, std::string_view hub_id,
                                       boost::asio::thread_pool& pool);
// The same over a given HTTP client (tests hand one that trusts their own CA).
CratescopeClient new_cratescope_client(std::string_view supabase_url, const base::Secret& anon_key,
                                       std::string_view organization_id, std::string_view hub_id,
                                       platform::http::Client http, boost::asio::thread_pool& pool);

// apikey, Authorization "Bearer {key}", Content-Type "application/json".
platform::http::Headers cratescope_headers(const CratescopeClient& client);
// The same with Content-Type `content_type`, unless that cannot be a header value.
platform::http::Headers cratescope_upload_headers(const CratescopeClient& client,
                                                  std::string_view content_type);

using CratescopeResult = std::expected<nlohmann::json, std::string>;

// `query` is appended unchanged: empty, or "?" with values encoded by the caller.
[[nodiscard]] boost::asio::awaitable<CratescopeResult> cratescope_rest_request(
    const CratescopeClient& client, platform::http::Method method, std::string path,
    std::string query, std::optional<std::string> prefer, std::optional<nlohmann::json> body);

// POST "?on_conflict={columns}" with "resolution=merge-duplicates,return=representation".
[[nodiscard]] boost::asio::awaitable<CratescopeResult> cratescope_upsert(
    const CratescopeClient& client, std::string table, std::string conflict_columns,
    nlohmann::json body);
// The same with the rows already written as JSON text.
[[nodiscard]] boost::asio::awaitable<CratescopeResult> cratescope_upsert_text(
    const CratescopeClient& client, std::string table, std::string conflict_columns,
    std::string body);

// The same GET made on the calling thread, for a sequence of calls sent as one job on the
// client's blocking pool; `stop` aborts its transfer.
CratescopeResult cratescope_get_now(const CratescopeClient& client, std::string_view table,
                                    std::string_view query, std::stop_token stop);
// cratescope_upsert_text made the same way, its reply checked as JSON but not kept.
std::expected<void, std::string> cratescope_upsert_text_now(const CratescopeClient& client,
                                                            std::string_view table,
                                                            std::string_view conflict_columns,
                                                            std::string body, std::stop_token stop);

using UploadResult = std::expected<void, std::string>;

// `object_path` is used as given: its ids were encoded with platform::http::encode_path_segment.
[[nodiscard]] boost::asio::awaitable<UploadResult> cratescope_storage_upload(
    const CratescopeClient& client, std::string object_path, std::string content_type,
    std::string bytes);

// The same, the body streamed from an opened file (cloud::open_upload_file).
[[nodiscard]] boost::asio::awaitable<UploadResult> cratescope_storage_upload_file(
    const CratescopeClient& client, std::string object_path, std::string content_type,
    cloud::UploadFile file);

}  // namespace hub::recording
