#pragma once
// The hub's one HTTP client (libcurl), for the cloud, diagnostics, vision and update code.
// http and https only, no redirects followed unless a request asks, TLS always checked (chain and
// host name) against the system store, a cap on every reply body, a time limit on every request,
// and a stop token that aborts a transfer at once. Calls block: run them on the blocking pool
// (send() does).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::platform::http {

enum class Method { Get, Post, Patch, Put, Delete, Head };

// "GET", "POST", ...
std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// A name is a non-empty token (RFC 9110 tchar).
bool is_valid_header_name(std::string_view name);
// A value may hold TAB and every byte from 0x20 up except 0x7F (no CR, LF, NUL).
bool is_valid_header_value(std::string_view value);

// The value for a URL query: every byte outside RFC 3986's unreserved set (A-Z a-z 0-9 - . _ ~)
// becomes %XX (upper-case hex), so "&", "=", "#", "+" and blanks cannot change the query.
std::string encode_query_value(std::string_view value);
// encode_query_value written onto the end of `out`.
void append_query_value(std::string& out, std::string_view value);

// One path segment of an id that came from outside: encoded as a query value is, and a
// segment of dots only ("." or "..") written "%2E..." so that it names no directory step.
std::string encode_path_segment(std::string_view value);

// The first header of that name (ASCII case folded), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A request body read piece by piece while it is sent, so that a large file is never held in
// memory. `read` fills up to `n` bytes and says how many (0 only at the end of `size` bytes);
// none aborts the transfer (Failure::Send).
struct BodySource {
  std::uint64_t size = 0;
  std::function<std::optional<std::size_t>(char* buffer, std::size_t n)> read;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  // Sent as is; without a Content-Type header none is added.
  std::optional<std::string> body;
  // In place of `body` (POST, PUT and PATCH).
  std::optional<BodySource> body_source;
  // The path goes out as written: no "." or ".." steps removed.
  bool path_as_is = false;
  // Redirects followed at most; zero: a redirect is the reply. Followed ones never leave
  // https for http, and the limits below cover the whole chain.
  std::uint32_t max_redirects = 0;
  // Whole request, connecting to the last body byte; zero takes the client's.
  std::chrono::milliseconds time_limit{0};
  // Largest reply body accepted; zero takes the client's.
  std::size_t body_limit = 0;
  // Time to set up the connection (TLS included); zero: only the whole-request limit.
  std::chrono::milliseconds connect_time_limit{0};
  // Fewer than low_speed_bytes a second for low_speed_time aborts (TimedOut); zero: no check.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Sees each piece of the final reply's body as it arrives (within the body limit), with the
  // length the server announced, if any. Runs on the thread of the transfer.
  std::function<void(std::string_view piece, std::optional<std::uint64_t> announced)> on_piece;
};

// curl writes a URL's query out byte by byte several times over, which a 2 KB filter of names
// pays for on every request. So a request may go to curl as the address without its query
// plus the request line's target whole: these two, but only where that target is byte for
// byte the one curl makes of the whole URL: https (a proxy tunnels it, so no absolute form), a
// query, no redirect to follow (the target would stick to every hop), RFC 3986 characters
// only (nothing curl would refuse, escape or cut as a fragment) and no dot step curl would
// remove. None: curl is given the whole URL.
std::optional<std::pair<std::string, std::string>> address_and_target(const Request& request);

struct Response {
  int status = 0;
  // The final reply's headers in their order, names as the server wrote them.
  Headers headers;
  std::string body;
};

// Why a request failed; callers decide on this, never on the text.
enum class Failure {
  InvalidRequest,  // refused before sending: address, scheme, header
  Resolve,         // host name not found
  Connect,         // no connection
  Tls,             // handshake or certificate refused
  TimedOut,        // the request's time limit passed
  Stopped,         // the stop token was requested
  BodyTooLarge,    // the reply body passed the limit
  Send,            // the connection failed while sending
  Receive,         // the connection failed or closed while receiving
  Protocol,        // the server's reply was not valid HTTP
  Redirect,        // a redirect past max_redirects, or to a scheme not allowed
  Setup,           // the HTTP library itself could not be set up
  Other,
};

// "invalid_request", "tls", ...: for logs.
std::string_view failure_name(Failure failure);

struct Error {
  Failure failure = Failure::Other;
  // The cause in the HTTP library's words (or a fixed text of this layer); never holds
  // header values.
  std::string text;
  // Present when the final reply head had arrived before the failure (the body broke off).
  std::optional<int> status;
  Headers headers;
};

using Result = std::expected<Response, Error>;

struct ClientOptions {
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  std::size_t body_limit = std::size_t{16} << 20;
  // Idle connection sets kept for reuse; more concurrent requests make extra ones, which are
  // closed when they come back to a full pool.
  std::size_t idle_slots = 4;
};

namespace detail {
struct Pool;
}

// Copies share one connection pool; a client may be used from any number of threads at once.
// Each request borrows a connection set (a curl multi handle with its connection cache) that
// only it uses until it ends; DNS answers and TLS sessions are shared across the sets under
// one mutex per kind of data (the share object's lock functions).
class Client {
 public:
  // Trusts the system store that libcurl was built with.
  static Client create(ClientOptions options = {});
  // Trusts only the CA certificates of `ca_pem` in place of the system store. For tests that
  // run their own CA; nothing outside the test code reaches it.
  static Client create_trusting_only(std::string ca_pem, ClientOptions options = {});

  // Blocking. A stop request aborts the transfer at once (Failure::Stopped).
  Result perform(const Request& request, std::stop_token stop = {}) const;

  // perform() on `pool`. When the waiting coroutine is cancelled or stops waiting, the
  // transfer is aborted and operation_aborted is thrown here.
  boost::asio::awaitable<Result> send(Request request, boost::asio::thread_pool& pool,
                                      std::stop_token stop = {}) const;

  // The CA certificates of create_trusting_only, so that other TLS clients of the same peer
  // (the Realtime WebSocket) trust what this one trusts; none for the system store.
  std::optional<std::string> trusted_ca_pem() const;

 private:
  explicit Client(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace hub::platform::http
