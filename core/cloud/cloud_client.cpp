/*
 * Builds and sends the cloud project's REST calls and object uploads and turns each outcome into a
 * JSON value, an empty success or an error text. REST calls make their request with
 * rest_call_request or request_of, send it through the client's HTTP client, and have rest_reply
 * judge the result; uploads share run_upload, which ignores the body of a successful reply. Both
 * paths check that the anon key can be a header value before anything is sent. The coroutines take
 * the client by value, so their own copy lives across each suspension.
 */
#include "core/cloud/cloud_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/json_parse.hpp"
#include "core/base/json_util.hpp"
#include "core/base/json_write.hpp"
#include "core/cloud/cloud_texts.hpp"
#include "core/cloud/reply_text.hpp"
#include "core/platform/http_status.hpp"
#include "core/platform/utf8.hpp"

namespace hub::cloud {

// The initialisers are positional and must follow the field order of RequestTexts. Clients point
// here by default, so the object has to live as long as the program.
const RequestTexts kCloudLinkTexts{kHttpRequestFailed, kReadReplyFailed,  kReplyJsonFailed,
                                   kUploadFailed,      kUploadStatusOpen, kUploadStatusClose};

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

// The cause of a request refused because the key cannot be a header value; the key itself
// never enters an error text.
constexpr std::string_view kAnonKeyUnsendable = "the anon key holds a control character";

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// The REST prefix already ends in "/", so a path given as "/jobs" would otherwise double it.
std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The common start of REST and storage requests. Its Content-Type is JSON, which run_upload
// replaces.
http::Request request_of(const CloudClient& client, http::Method method, std::string url) {
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.headers = cloud_request_headers(client);
  req.time_limit = client.request_limit;
  req.body_limit = client.body_limit;
  return req;
}

using DetailedResult = std::expected<json, RestFailure>;

// Reported as InvalidRequest, so a caller of rest_request_detailed can tell a key that cannot be
// sent from a reply with an error status.
std::optional<RestFailure> unsendable(const CloudClient& client) {
  if (anon_key_is_sendable(client)) return std::nullopt;
  return RestFailure{concat(client.texts->http_failed, kAnonKeyUnsendable),
                     http::Failure::InvalidRequest};
}

// Blank, or JSON whose values are checked but not built.
bool checks_as_json(std::string_view text) {
  if (base::is_blank_text(text)) return true;
  base::JsonParseOptions options;
  // Depth 0 makes the parser check the text without building values.
  options.build_depth = 0;
  return base::parse_json(text, options).has_value();
}

// What a REST reply gives, from the transfer's result on.
DetailedResult rest_reply(const RequestTexts& texts, const http::Result& reply, ReplyUse use) {
  if (!reply) {
    const http::Error& e = reply.error();
    // An error that carries a status means the head had arrived and the body broke off; without
    // one there was no reply at all. The prefix follows that difference, and the failure kind is
    // passed on for the detailed callers.
    return std::unexpected(
        RestFailure{concat(e.status ? texts.read_failed : texts.http_failed, e.text), e.failure});
  }
  // Taken as UTF-8, a body that checks as JSON as it came is valid UTF-8 already: no valid copy
  // of a large representation is made only to be checked again.
  if (use == ReplyUse::Checked && is_success(reply->status) &&
      http::reply_is_utf8(reply->headers) && checks_as_json(reply->body)) {
    return json(nullptr);
  }
  // Also reached by a Checked reply that did not pass the shortcut above, so that its text is
  // converted first and a real parse error can be reported.
  const std::string text = reply_body_text(reply->headers, reply->body);
  if (!is_success(reply->status)) {
    std::string error = concat(kSupabaseStatus, http::status_text(reply->status));
    error += ": ";
    error += platform::first_chars(text, kRestExcerptChars);
    // No transfer failure is set: the reply came whole and only its status was bad. The excerpt
    // keeps a long error page out of the log.
    return std::unexpected(RestFailure{std::move(error), std::nullopt});
  }
  // A blank body, as a 204 reply has, is a success with null and not a JSON error.
  if (base::is_blank_text(text)) return json(nullptr);
  // A reply nobody reads is still checked, but no tree is built of its rows.
  base::JsonParseOptions options;
  if (use == ReplyUse::Checked) options.build_depth = 0;
  auto parsed = base::parse_json(text, options);
  if (!parsed) {
    return std::unexpected(
        RestFailure{concat(texts.json_failed, parsed.error().text()), std::nullopt});
  }
  if (use == ReplyUse::Checked) return json(nullptr);
  return base::to_nlohmann(*parsed);
}

// Steps shared by the REST calls, from the send on.
asio::awaitable<DetailedResult> run_rest_detailed(CloudClient client, http::Request req) {
  // Refused before the send, so a bad key costs no connection.
  if (auto refused = unsendable(client)) co_return std::unexpected(std::move(*refused));
  const http::Result reply = co_await client.http.send(std::move(req), *client.pool);
  co_return rest_reply(*client.texts, reply, ReplyUse::Kept);
}

// Keeps only the text of a failure, for callers that do not act on its kind.
asio::awaitable<CloudResult> run_rest(CloudClient client, http::Request req) {
  DetailedResult r = co_await run_rest_detailed(std::move(client), std::move(req));
  if (!r) co_return std::unexpected(std::move(r.error().text));
  co_return std::move(*r);
}

http::Request rest_call_request(const CloudClient& client, http::Method method,
                                std::string_view path, std::string_view query,
                                std::optional<std::string> prefer,
                                const std::optional<json>& body) {
  // With path "/jobs" and query "?select=id" the address ends in "/rest/v1/jobs?select=id". The
  // query goes in as given, so its "?" and its encoding are up to the caller.
  std::string url = client.base_url;
  url += kRestPath;
  url += without_leading_slashes(path);
  url += query;
  http::Request req = request_of(client, method, std::move(url));
  if (prefer) req.headers.push_back({"Prefer", std::move(*prefer)});
  // Without a body the field stays unset; rest_call_text and rest_call_now rely on this and put in
  // their ready text afterwards.
  if (body) req.body = base::dump_json(*body);
  return req;
}

std::optional<std::string> prefer_of(http::Method method, const std::optional<json>& body) {
  // A DELETE asks for the affected rows even without a body; a GET without one sends no Prefer
  // header.
  if (body || method == http::Method::Delete) return std::string(kPreferRepresentation);
  return std::nullopt;
}

using UploadResult = std::expected<void, std::string>;

// An upload with its body already set (bytes or a source).
asio::awaitable<UploadResult> run_upload(CloudClient client, http::Request req,
                                         std::string content_type) {
  // Refers to the texts the client points to, not to the client's own storage, so they must stay
  // alive until the upload ends.
  const RequestTexts& texts = *client.texts;
  if (!anon_key_is_sendable(client)) {
    co_return std::unexpected(concat(texts.upload_failed, kAnonKeyUnsendable));
  }
  // A content type that cannot be a header value does not fail the upload; the JSON type from
  // cloud_request_headers then stays. The value is replaced in place, so the header is sent once.
  if (http::is_valid_header_value(content_type)) {
    for (http::Header& h : req.headers) {
      if (h.name == "Content-Type") h.value = std::move(content_type);
    }
  }
  // Lets the upload overwrite an object already stored at this path.
  req.headers.push_back({"x-upsert", "true"});
  // An encoded id of dots only must reach the server as written.
  req.path_as_is = true;
  http::Result reply = co_await client.http.send(std::move(req), *client.pool);

  std::string excerpt;
  int status = 0;
  // Three outcomes: a whole reply, a status whose body broke off, and no reply head. Only the last
  // returns here; the other two are judged by status below.
  if (reply) {
    status = reply->status;
    if (!is_success(status)) {
      excerpt =
          platform::first_chars(reply_body_text(reply->headers, reply->body), kUploadExcerptChars);
    }
  } else if (reply.error().status) {
    status = *reply.error().status;  // the body broke off: an error status then has no text
  } else {
    co_return std::unexpected(concat(texts.upload_failed, reply.error().text));
  }
  // A 2xx status is enough, even when the reply body was cut short, because nothing reads that
  // body.
  if (is_success(status)) co_return UploadResult{};
  std::string error = concat(texts.upload_status_open, http::status_text(status));
  error += texts.upload_status_close;
  error += excerpt;
  co_return std::unexpected(std::move(error));
}

}  // namespace

// Trailing slashes go because the REST and storage paths are appended directly to the base. The
// body limit and the error texts keep their defaults.
CloudClient new_cloud_client(std::string_view supabase_url, const base::Secret& anon_key,
                             std::string_view organization_id, http::Client http,
                             asio::thread_pool& pool) {
  std::string_view base = supabase_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return CloudClient{std::string(base), anon_key, std::string(organization_id),
                     std::move(http),   &pool,    kCloudRequestLimit};
}

CloudClient new_cloud_client(std::string_view supabase_url, const base::Secret& anon_key,
                             std::string_view organization_id, asio::thread_pool& pool) {
  http::ClientOptions options;
  // The same limits that request_of puts on each request from the client's default fields.
  options.time_limit = kCloudRequestLimit;
  options.body_limit = kCloudBodyLimit;
  return new_cloud_client(supabase_url, anon_key, organization_id, http::Client::create(options),
                          pool);
}

http::Headers cloud_request_headers(const CloudClient& client) {
  // reveal() gives the key in plain text and two headers carry it, so the returned headers must
  // not be logged.
  const std::string& key = client.anon_key.reveal();
  return {{"apikey", key},
          {"Authorization", concat("Bearer ", key)},
          {"Content-Type", "application/json"}};
}

bool anon_key_is_sendable(const CloudClient& client) {
  // Checking the bare key also covers the Authorization value, which only puts "Bearer " in front
  // of it.
  return http::is_valid_header_value(client.anon_key.reveal());
}

std::string conflict_columns_query(std::string_view conflict_columns) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = conflict_columns.find(',', start);
    // For "a,b" the first round takes one character up to the comma at 1, and the second starts at
    // 2 and finds no comma. The count is then far past the end, which substr cuts to the rest of
    // the text. An empty input gives an empty text.
    out += http::encode_query_value(conflict_columns.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

asio::awaitable<CloudResult> rest_call(CloudClient client, http::Method method, std::string path,
                                       std::string query, std::optional<std::string> prefer,
                                       std::optional<json> body) {
  // Built in a statement of its own, because it reads the client that the next line moves away.
  http::Request req = rest_call_request(client, method, path, query, std::move(prefer), body);
  co_return co_await run_rest(std::move(client), std::move(req));
}

asio::awaitable<CloudResult> rest_call_text(CloudClient client, http::Method method,
                                            std::string path, std::string query,
                                            std::optional<std::string> prefer, std::string body) {
  http::Request req =
      rest_call_request(client, method, path, query, std::move(prefer), std::nullopt);
  req.body = std::move(body);
  co_return co_await run_rest(std::move(client), std::move(req));
}

CloudResult rest_call_now(const CloudClient& client, http::Method method, std::string_view path,
                          std::string_view query, std::optional<std::string> prefer,
                          std::optional<std::string> body, ReplyUse use, std::stop_token stop) {
  // This path does not go through run_rest_detailed, so it needs its own key check.
  if (auto refused = unsendable(client)) return std::unexpected(std::move(refused->text));
  http::Request req =
      rest_call_request(client, method, path, query, std::move(prefer), std::nullopt);
  req.body = std::move(body);
  // perform blocks the calling thread until the transfer ends or `stop` is requested, so this must
  // not run on a thread that serves coroutines.
  DetailedResult r = rest_reply(*client.texts, client.http.perform(req, std::move(stop)), use);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

asio::awaitable<CloudResult> rest_request(CloudClient client, http::Method method, std::string path,
                                          std::string query, std::optional<json> body) {
  http::Request req = rest_call_request(client, method, path, query, prefer_of(method, body), body);
  co_return co_await run_rest(std::move(client), std::move(req));
}

asio::awaitable<DetailedResult> rest_request_detailed(CloudClient client, http::Method method,
                                                      std::string path, std::string query,
                                                      std::optional<json> body) {
  // Shares the request of rest_request; only the shape of the failure differs.
  http::Request req = rest_call_request(client, method, path, query, prefer_of(method, body), body);
  co_return co_await run_rest_detailed(std::move(client), std::move(req));
}

asio::awaitable<CloudResult> rest_upsert(CloudClient client, std::string table,
                                         std::string conflict_columns, json body) {
  std::string url = client.base_url;
  url += kRestPath;
  url += without_leading_slashes(table);
  url += kOnConflict;
  // The column names are encoded here, while the table name goes into the address as given.
  url += conflict_columns_query(conflict_columns);
  http::Request req = request_of(client, http::Method::Post, std::move(url));
  req.headers.push_back({"Prefer", std::string(kPreferMergeUpsert)});
  req.body = base::dump_json(body);
  co_return co_await run_rest(std::move(client), std::move(req));
}

asio::awaitable<std::expected<void, std::string>> storage_upload(CloudClient client,
                                                                 std::string object_path,
                                                                 std::string content_type,
                                                                 std::string bytes) {
  http::Request req =
      request_of(client, http::Method::Post, concat(client.base_url, kStoragePath) + object_path);
  req.body = std::move(bytes);
  co_return co_await run_upload(std::move(client), std::move(req), std::move(content_type));
}

std::expected<UploadFile, std::string> open_upload_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes the hub starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Takes ownership before the checks below, so their early returns close the file too.
  auto owned = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A directory opens read-only without error, so the type has to be checked. Each other kind that
  // is not a regular file gets the same EISDIR text.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  return UploadFile{std::move(owned), static_cast<std::uint64_t>(st.st_size)};
}

asio::awaitable<std::expected<void, std::string>> storage_upload_file(CloudClient client,
                                                                      std::string object_path,
                                                                      std::string content_type,
                                                                      UploadFile file) {
  http::Request req =
      request_of(client, http::Method::Post, concat(client.base_url, kStoragePath) + object_path);
  // The source states the size found at opening, and the lambda holds its own share of the
  // descriptor, which keeps the file open while the transfer reads from it.
  req.body_source = http::BodySource{
      file.size, [fd = file.fd](char* buf, std::size_t n) -> std::optional<std::size_t> {
        for (;;) {
          // read() moves the offset that all copies of an UploadFile share, so sending the file a
          // second time needs a newly opened one.
          const ssize_t got = ::read(*fd, buf, n);
          if (got > 0) return static_cast<std::size_t>(got);
          // A signal interrupted the read before any byte came; trying again loses nothing.
          if (got < 0 && errno == EINTR) continue;
          // Reached on a read error and also at end of file, where read() gives 0: the file is
          // then shorter than the announced size and the body cannot be completed.
          return std::nullopt;
        }
      }};
  co_return co_await run_upload(std::move(client), std::move(req), std::move(content_type));
}

}  // namespace hub::cloud
