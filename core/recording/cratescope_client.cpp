/*
 * Sets up the shared cloud client for recording and forwards every call to it, adding the
 * merge-on-conflict query and preference for upserts. The awaited calls take their strings by
 * value because they can suspend, while the blocking ones work on views the caller keeps alive.
 * Rows given as JSON are written to text first and then take the same path as ready-made text.
 * Failures travel back as error strings in the result, so each caller decides what to do with
 * them.
 */
#include "core/recording/cratescope_client.hpp"

#include <utility>

#include "core/base/json_write.hpp"
#include "core/cloud/cloud_texts.hpp"

namespace hub::recording {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

// The strings are matched to the fields by position, so their order must follow RequestTexts. The
// last two are the opening and closing halves of one text.
const cloud::RequestTexts kCratescopeTexts{"HTTP 请求失败：",      "读取响应失败：",
                                           "响应 JSON 解析失败：", "上传录像失败：",
                                           "上传录像失败（",       "）："};

CratescopeClient new_cratescope_client(std::string_view supabase_url, const base::Secret& anon_key,
                                       std::string_view organization_id, std::string_view hub_id,
                                       http::Client client, asio::thread_pool& pool) {
  // The general client is built first, then its time limit and texts are replaced. The other
  // overload ends here too, so every client gets the same two settings.
  cloud::CloudClient c =
      cloud::new_cloud_client(supabase_url, anon_key, organization_id, std::move(client), pool);
  c.request_limit = kCratescopeRequestLimit;
  // Only the address is stored, so the texts must outlive every client; a namespace-scope constant
  // does.
  c.texts = &kCratescopeTexts;
  return CratescopeClient{std::move(c), std::string(hub_id)};
}

CratescopeClient new_cratescope_client(std::string_view supabase_url, const base::Secret& anon_key,
                                       std::string_view organization_id, std::string_view hub_id,
                                       asio::thread_pool& pool) {
  http::ClientOptions options;
  // The HTTP client and request_limit both take their time from kCratescopeRequestLimit, so
  // changing that constant keeps the two in step.
  options.time_limit = kCratescopeRequestLimit;
  options.body_limit = cloud::kCloudBodyLimit;
  return new_cratescope_client(supabase_url, anon_key, organization_id, hub_id,
                               http::Client::create(options), pool);
}

http::Headers cratescope_headers(const CratescopeClient& client) {
  return cloud::cloud_request_headers(client.cloud);
}

// Overwrites the existing Content-Type instead of adding a second one. With "video/mp4" the
// default "application/json" is replaced; a value containing a line break is not a valid header
// value, so the default stays.
http::Headers cratescope_upload_headers(const CratescopeClient& client,
                                        std::string_view content_type) {
  http::Headers h = cratescope_headers(client);
  if (http::is_valid_header_value(content_type)) {
    for (http::Header& one : h) {
      // The name is compared exactly, letter case included, so it must match the spelling
      // cloud_request_headers uses.
      if (one.name == "Content-Type") one.value = std::string(content_type);
    }
  }
  return h;
}

namespace {

// The columns are appended without encoding, so pass plain names joined by commas:
// "hub_id,file_name" gives "?on_conflict=hub_id,file_name".
std::string upsert_query(std::string_view conflict_columns) {
  std::string query(cloud::kOnConflict);
  query += conflict_columns;
  return query;
}

}  // namespace

// The client is held by reference while the request is suspended, so it must outlive the await.
// The same goes for the other awaited calls here.
asio::awaitable<CratescopeResult> cratescope_rest_request(const CratescopeClient& client,
                                                          http::Method method, std::string path,
                                                          std::string query,
                                                          std::optional<std::string> prefer,
                                                          std::optional<json> body) {
  co_return co_await cloud::rest_call(client.cloud, method, std::move(path), std::move(query),
                                      std::move(prefer), std::move(body));
}

// The JSON rows stay in this coroutine's frame until the request ends, next to their text. For
// many rows, cratescope_upsert_text avoids holding both.
asio::awaitable<CratescopeResult> cratescope_upsert(const CratescopeClient& client,
                                                    std::string table, std::string conflict_columns,
                                                    json body) {
  co_return co_await cratescope_upsert_text(client, std::move(table), std::move(conflict_columns),
                                            base::dump_json(body));
}

// The conflict columns must have a unique constraint in the table, or Postgres rejects the
// statement. Sending the same rows again updates them rather than adding more, but one body must
// not contain the same key twice.
asio::awaitable<CratescopeResult> cratescope_upsert_text(const CratescopeClient& client,
                                                         std::string table,
                                                         std::string conflict_columns,
                                                         std::string body) {
  co_return co_await cloud::rest_call_text(client.cloud, http::Method::Post, std::move(table),
                                           upsert_query(conflict_columns),
                                           std::string(cloud::kPreferMergeUpsert), std::move(body));
}

// Blocks until the transfer ends, so it does not belong on a thread that runs the coroutines. The
// two nullopts mean no Prefer header and no body.
CratescopeResult cratescope_get_now(const CratescopeClient& client, std::string_view table,
                                    std::string_view query, std::stop_token stop) {
  return cloud::rest_call_now(client.cloud, http::Method::Get, table, query, std::nullopt,
                              std::nullopt, cloud::ReplyUse::Kept, std::move(stop));
}

std::expected<void, std::string> cratescope_upsert_text_now(const CratescopeClient& client,
                                                            std::string_view table,
                                                            std::string_view conflict_columns,
                                                            std::string body,
                                                            std::stop_token stop) {
  // Uses the same query and preference as the awaited upsert, so rows merge alike either way. That
  // preference makes the server send the rows back, and Checked avoids keeping them.
  auto sent =
      cloud::rest_call_now(client.cloud, http::Method::Post, table, upsert_query(conflict_columns),
                           std::string(cloud::kPreferMergeUpsert), std::move(body),
                           cloud::ReplyUse::Checked, std::move(stop));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// The whole body sits in memory until the upload ends; large recordings are better streamed with
// the file variant.
asio::awaitable<UploadResult> cratescope_storage_upload(const CratescopeClient& client,
                                                        std::string object_path,
                                                        std::string content_type,
                                                        std::string bytes) {
  co_return co_await cloud::storage_upload(client.cloud, std::move(object_path),
                                           std::move(content_type), std::move(bytes));
}

// The opened file is moved on into the upload, so a caller that moved it in has to open it again
// for another try.
asio::awaitable<UploadResult> cratescope_storage_upload_file(const CratescopeClient& client,
                                                             std::string object_path,
                                                             std::string content_type,
                                                             cloud::UploadFile file) {
  co_return co_await cloud::storage_upload_file(client.cloud, std::move(object_path),
                                                std::move(content_type), std::move(file));
}

}  // namespace hub::recording
