#pragma once
// The requests of the cloud code to its project: PostgREST calls under /rest/v1/ and object
// uploads to the "crate-scope" bucket, with the anon key as the only credential. Errors are
// texts ready to log; nothing here logs or retries.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/secret.hpp"
#include "core/platform/http.hpp"

namespace hub::cloud {

inline constexpr std::chrono::milliseconds kCloudRequestLimit = std::chrono::seconds(20);
// Replies are small JSON documents, but a print job's reply carries its document.
inline constexpr std::size_t kCloudBodyLimit = std::size_t{128} << 20;

// The error prefixes a family of callers reports its failures with.
struct RequestTexts {
  std::string_view http_failed;    // no reply head
  std::string_view read_failed;    // the reply body broke off
  std::string_view json_failed;    // a 2xx body that is not JSON
  std::string_view upload_failed;  // an upload without a reply head
  std::string_view upload_status_open;
  std::string_view upload_status_close;
};

// The texts of the cloud link's own requests.
extern const RequestTexts kCloudLinkTexts;

// Cheap to copy; copies share the HTTP client and its connections.
struct CloudClient {
  std::string base_url;  // the project address without trailing "/"
  base::Secret anon_key;
  std::string organization_id;
  platform::http::Client http;
  boost::asio::thread_pool* pool = nullptr;  // where the blocking transfers run
  std::chrono::milliseconds request_limit = kCloudRequestLimit;
  std::size_t body_limit = kCloudBodyLimit;  // of a REST reply
  const RequestTexts* texts = &kCloudLinkTexts;
};

// A client with a connection pool of its own; `pool` must outlive it and its copies.
CloudClient new_cloud_client(std::string_view supabase_url, const base::Secret& anon_key,
                             std::string_view organization_id, boost::asio::thread_pool& pool);
// The same over a given HTTP client (tests hand one that trusts their own CA).
CloudClient new_cloud_client(std::string_view supabase_url, const base::Secret& anon_key,
                             std::string_view organization_id, platform::http::Client http,
                             boost::asio::thread_pool& pool);

// apikey, Authorization "Bearer {key}" and Content-Type "application/json", in that order.
platform::http::Headers cloud_request_headers(const CloudClient& client);

// Whether the anon key can be sent as a header value (TAB allowed, no other control byte).
bool anon_key_is_sendable(const CloudClient& client);

using CloudResult = std::expected<nlohmann::json, std::string>;

// One PostgREST call: base, "/rest/v1/", `path` without leading "/", then `query` unchanged
// (its values encoded with platform::http::encode_query_value by whoever builds it). A body,
// or a DELETE, asks for "return=representation". The reply as JSON, null for a blank body.
[[nodiscard]] boost::asio::awaitable<CloudResult> rest_request(CloudClient client,
                                                               platform::http::Method method,
                                                               std::string path, std::string query,
                                                               std::optional<nlohmann::json> body);

// A failed REST call with the transfer failure behind its text, for a caller that acts on it.
struct RestFailure {
  std::string text;  // as rest_request gives it
  // Why the transfer failed (BodyTooLarge: the reply passed the client's cap); none when a
  // reply came whole but with an error status or a body that is no JSON.
  std::optional<platform::http::Failure> transfer;
};

// rest_request, with the failure kept apart from its text.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, RestFailure>>
rest_request_detailed(CloudClient client, platform::http::Method method, std::string path,
                      std::string query, std::optional<nlohmann::json> body);

// The same with the Prefer value given (none: no Prefer header), whatever the method.
[[nodiscard]] boost::asio::awaitable<CloudResult> rest_call(CloudClient client,
                                                            platform::http::Method method,
                                                            std::string path, std::string query,
                                                            std::optional<std::string> prefer,
                                                            std::optional<nlohmann::json> body);
// The same with the body already written as JSON text.
[[nodiscard]] boost::asio::awaitable<CloudResult> rest_call_text(
    CloudClient client, platform::http::Method method, std::string path, std::string query,
    std::optional<std::string> prefer, std::string body);

// What a caller does with a REST reply's JSON: keeps it, or only has it checked (a reply that
// is JSON then gives null, so that the rows of a large representation are never built).
enum class ReplyUse { Kept, Checked };

// rest_call_text made on the calling thread, for a caller that sends a sequence of calls as
// one job on the blocking pool; `stop` aborts the transfer. Without a body none is sent.
CloudResult rest_call_now(const CloudClient& client, platform::http::Method method,
                          std::string_view path, std::string_view query,
                          std::optional<std::string> prefer, std::optional<std::string> body,
                          ReplyUse use, std::stop_token stop);

// POST merging rows on `conflict_columns` (comma-separated; each name is encoded, the commas
// stay), asking for "resolution=merge-duplicates,return=representation".
[[nodiscard]] boost::asio::awaitable<CloudResult> rest_upsert(CloudClient client, std::string table,
                                                              std::string conflict_columns,
                                                              nlohmann::json body);

// Stores `bytes` at `object_path` (unchanged) in the "crate-scope" bucket, overwriting.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> storage_upload(
    CloudClient client, std::string object_path, std::string content_type, std::string bytes);

// A regular file opened for an upload, with its size when opened (a file that still grows is
// sent as it was then). Copies share the descriptor, closed with the last of them.
struct UploadFile {
  std::shared_ptr<const int> fd;
  std::uint64_t size = 0;
};
// The OS cause when the file cannot be opened, or is no regular file.
std::expected<UploadFile, std::string> open_upload_file(const std::filesystem::path& path);

// storage_upload of a file's bytes, streamed from it while they are sent, so that the file is
// never held in memory. A file that ends early fails the upload.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> storage_upload_file(
    CloudClient client, std::string object_path, std::string content_type, UploadFile file);

// The query text of the conflict columns: each name encoded, the commas kept.
std::string conflict_columns_query(std::string_view conflict_columns);

}  // namespace hub::cloud
