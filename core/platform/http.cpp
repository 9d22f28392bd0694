/*
 * Runs HTTP requests over libcurl as blocking calls, with a coroutine form that moves the same
 * call onto a thread pool. Copies of a client share one pool, which lends each call a slot: a
 * multi handle with its open connections and an easy handle. A call checks the request, takes a
 * slot, sets the options, drives the transfer until it ends or is stopped, then resets the easy
 * handle and gives the slot back. Meanwhile curl's callbacks write into state on the caller's
 * stack, from which the response or error is built, so nothing may leave that state attached to a
 * handle.
 */
#include "core/platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <utility>

#include "core/rt/blocking.hpp"
#include "core/rt/call_stop.hpp"

namespace hub::platform::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Patch:
      return "PATCH";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
    case Method::Head:
      return "HEAD";
  }
  // Reached only by a value outside the enumerators above; without a default label, compilers can
  // warn about an enumerator that has no case.
  return "GET";
}

std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::InvalidRequest:
      return "invalid_request";
    case Failure::Resolve:
      return "resolve";
    case Failure::Connect:
      return "connect";
    case Failure::Tls:
      return "tls";
    case Failure::TimedOut:
      return "timed_out";
    case Failure::Stopped:
      return "stopped";
    case Failure::BodyTooLarge:
      return "body_too_large";
    case Failure::Send:
      return "send";
    case Failure::Receive:
      return "receive";
    case Failure::Protocol:
      return "protocol";
    case Failure::Redirect:
      return "redirect";
    case Failure::Setup:
      return "setup";
    case Failure::Other:
      break;
  }
  return "other";
}

namespace {

// The token characters of HTTP. Separators such as ":" and space, control characters and bytes
// from 0x80 up all give false.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr bool is_unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// ASCII only and independent of the locale: bytes from 0x80 up come back unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The result is a view into the argument and lives no longer than its text; a text of blanks only
// becomes empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An empty value, tabs and bytes from 0x80 up pass. CR, LF and NUL do not, so a value cannot end
// its line and start another header.
bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: the bytes C3 A9
// give "%C3%A9". A space becomes "%20", not "+".
void append_query_value(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + value.size());
  for (const char ch : value) {
    // Unsigned first: a negative char would give a negative index into kHex below.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F, so the indexes 2 and 15 give "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  append_query_value(out, value);
  return out;
}

std::string encode_path_segment(std::string_view value) {
  // Dots are unreserved and would pass unescaped, so "." and ".." would act as path steps instead
  // of names. A value of dots only is therefore escaped whole (".." gives "%2E%2E"), while "a.b"
  // takes the ordinary way.
  if (!value.empty() && value.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  return encode_query_value(value);
}

// The first match wins and repeated headers are not joined. The view points into `headers`; a
// header with an empty value is found and differs from none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace detail {

// What copies of a Client share: the options, the trust, the share object (DNS, TLS sessions)
// and the idle connection sets.
struct Pool {
  // A connection set with the transfer handle last used on it (reset when its request ended),
  // so that a request does not pay for setting up a handle of its own.
  struct Slot {
    // Holds the open connections, which is why a slot is kept between requests.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  ClientOptions options;
  // None leaves curl's own default trust in place.
  std::optional<std::string> ca_pem;
  // Stays null when the library could not be set up; perform() reports that as a Setup failure.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data and used by the share's lock
  // callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Guards `idle` alone; a slot that was taken belongs to one call and needs no lock.
  std::mutex idle_mutex;
  std::vector<Slot> idle;

  Pool(ClientOptions o, std::optional<std::string> ca) : options(o), ca_pem(std::move(ca)) {}
  // The share holds this object's address and the destructor frees the handles, so a copy would
  // free them twice.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // The mutexes are members and so outlive this body; curl may still call the lock callbacks while
  // it cleans up here.
  ~Pool() {
    // The connection sets first: closing their connections may still use the share.
    for (const Slot& s : idle) close(s);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The easy handle must already be off the multi handle, as drive() leaves it. Null handles are
  // skipped, so a half-made slot can be passed.
  static void close(const Slot& s) {
    if (s.easy != nullptr) curl_easy_cleanup(s.easy);
    if (s.multi != nullptr) curl_multi_cleanup(s.multi);
  }

  // Either handle may be missing when the library is out of memory.
  Slot take() {
    Slot s;
    {
      const std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        // Last in, first out: the slot used most recently is the likeliest to have connections
        // that are still open.
        s = idle.back();
        idle.pop_back();
      }
    }
    // Only needed when no idle slot was found, since give() receives complete slots. Done outside
    // the lock, so that other calls do not wait for curl.
    if (s.multi == nullptr) s.multi = curl_multi_init();
    if (s.easy == nullptr) s.easy = curl_easy_init();
    return s;
  }

  void give(Slot s) {
    {
      const std::lock_guard lock(idle_mutex);
      // Slots beyond the limit are closed, after the lock is released; a limit of 0 turns reuse
      // off.
      if (idle.size() < options.idle_slots) {
        idle.push_back(s);
        return;
      }
    }
    close(s);
  }
};

}  // namespace detail

namespace {

using detail::Pool;

bool global_init() {
  // A local static is initialised once even when threads race here, and a failure is remembered
  // for the life of the process.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The access kind is ignored, so readers exclude each other too. The mutex stays locked until curl
// calls unlock_share() for the same data.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Returns a pool in every case, with `share` left null when a step fails, so creating a client
// does not report the error; its requests do.
std::shared_ptr<Pool> make_pool(ClientOptions options, std::optional<std::string> ca_pem) {
  auto pool = std::make_shared<Pool>(options, std::move(ca_pem));
  if (!global_init()) return pool;
  CURLSH* share = curl_share_init();
  if (share == nullptr) return pool;
  // curl keeps the raw pool address, which holds because the Pool sits on the heap and cleans up
  // the share itself. Connections are not shared here: they stay with each slot's multi handle.
  bool ok = curl_share_setopt(share, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(share);
    return pool;
  }
  pool->share = share;
  return pool;
}

Error error_of(Failure failure, std::string text) {
  return Error{failure, std::move(text), {}, {}};
}

// What the callbacks of one transfer fill in.
struct Transfer {
  std::stop_token stop;
  std::size_t body_limit = 0;
  // Tells a body refused for its size from other write errors, which curl reports with the same
  // code.
  bool over_limit = false;
  int status = 0;
  // Set at the blank line that ends a head with status 200 or above. Until then `status` and
  // `headers` may belong to an interim reply.
  bool head_done = false;
  Headers headers;
  std::string body;
  // Points into the request and may point to an empty function, so both are tested before the
  // call.
  const std::function<void(std::string_view, std::optional<std::uint64_t>)>* on_piece = nullptr;
  bool length_read = false;
  std::optional<std::uint64_t> announced;
};

std::optional<std::uint64_t> content_length(const Headers& headers) {
  const auto v = find_header(headers, "Content-Length");
  // Nineteen digits at most: 9999999999999999999 still fits into 64 bits, so the sum below cannot
  // overflow. Signs, inner blanks and lists such as "5, 5" also give none.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Returning anything but the full size makes curl end the transfer, so a piece is either taken
// whole or refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a piece of 3 is refused because 3 > 2.
  if (n > t.body_limit - t.body.size()) {
    t.over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.length_read) {
    // The headers are complete by the first piece, so the length is looked up once, even when
    // there is none.
    t.length_read = true;
    t.announced = content_length(t.headers);
    // A large reply grown piece by piece is copied and faulted in again at every doubling.
    if (t.announced && *t.announced <= t.body_limit) {
      t.body.reserve(static_cast<std::size_t>(*t.announced));
    }
  }
  t.body.append(data, n);
  // The view is curl's own buffer and ends with this call; a receiver that needs the bytes later
  // must copy them.
  if (t.on_piece != nullptr && *t.on_piece) (*t.on_piece)(std::string_view(data, n), t.announced);
  return n;
}

// One header line at a time; a new status line starts a new head (after 1xx replies), the
// blank line ends it, and lines after the final head (trailers) are not kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Everything from the head before is dropped, so after interim replies or redirects only the
    // last head remains.
    t.status = 0;
    t.head_done = false;
    t.headers.clear();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      std::size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      // Counts only with three digits: in "HTTP/1.1 200 OK" the space is at 8 and `i` stops at 12.
      // With fewer digits the status stays 0 and the head is never marked as done.
      if (i == sp + 4) t.status = code;
    }
    return n;
  }
  if (t.head_done) return n;
  if (line.empty()) {
    if (t.status >= 200) t.head_done = true;
    return n;
  }
  // A folded line continues the value before it and is joined to it with one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().value += ' ';
    t.headers.back().value += trim_ows(line);
    return n;
  }
  const std::size_t colon = line.find(':');
  // A line without a colon is skipped; returning `n` lets the transfer go on.
  if (colon == std::string_view::npos) return n;
  t.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// A non-zero result makes curl give up with CURLE_ABORTED_BY_CALLBACK, which failure_of() maps to
// Stopped. This catches a stop while curl is busy inside one perform step.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Some codes are ambiguous: a write error falls to Other, and an abort by any callback reads as
// Stopped. perform() must therefore test its own flags before it comes here.
Failure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Failure::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return Failure::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::TimedOut;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::Stopped;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::BodyTooLarge;
    case CURLE_SEND_ERROR:
      return Failure::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return Failure::Receive;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::Protocol;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return Failure::Setup;
    default:
      break;
  }
  return Failure::Other;
}

constexpr std::string_view kStoppedText = "request stopped";

struct SourceState {
  const BodySource* source = nullptr;
  std::uint64_t sent = 0;
  // Set when the source gave nothing usable, so that perform() can tell this abort from a stop
  // request.
  bool failed = false;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<SourceState*>(user);
  // Cannot wrap: `sent` grows by no more than `want`, which is at most what was left.
  const std::uint64_t left = st.source->size - st.sent;
  // Zero tells curl that the body is complete.
  if (left == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  const std::optional<std::size_t> got = st.source->read(buffer, want);
  // Short of the announced size: the server would wait for bytes that never come.
  if (!got || *got == 0 || *got > want) {
    st.failed = true;
    return CURL_READFUNC_ABORT;
  }
  st.sent += *got;
  return *got;
}

// Refusals that need no connection; the texts name the header, never its value.
std::optional<Error> refusal(const Request& r) {
  if (!starts_with_ci(r.url, "http://") && !starts_with_ci(r.url, "https://")) {
    return error_of(Failure::InvalidRequest, "only http and https addresses are allowed");
  }
  if (r.method == Method::Head && r.body) {
    return error_of(Failure::InvalidRequest, "a HEAD request takes no body");
  }
  // A source excludes a plain body and must have a callable `read`, since on_read() calls it
  // unchecked.
  if (r.body_source && (r.body || !r.body_source->read || r.method == Method::Get ||
                        r.method == Method::Head || r.method == Method::Delete)) {
    return error_of(Failure::InvalidRequest, "a streamed body needs POST, PUT or PATCH alone");
  }
  // The name is checked before the value, so the message about a bad value quotes only a name that
  // is a valid token.
  for (const Header& h : r.headers) {
    if (!is_valid_header_name(h.name)) {
      return error_of(Failure::InvalidRequest, "a header name is not a valid token");
    }
    if (!is_valid_header_value(h.value)) {
      return error_of(Failure::InvalidRequest,
                      fmt::format("the value of header {} holds a control character", h.name));
    }
  }
  return std::nullopt;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure the list keeps its earlier lines and still owns them.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  // curl returns the head of the list, for a non-empty list the same pointer as before. Without
  // the release above, this reset would free the list it is about to keep.
  list.reset(next);
  return true;
}

// None means out of memory; a request without headers still gives a list.
std::optional<Slist> header_list(const Request& r) {
  Slist list;
  for (const Header& h : r.headers) {
    // "Name;" is how curl is told to send a header with an empty value.
    if (!append(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::nullopt;
    }
  }
  // curl would add a form Content-Type to a body, and hold a large body back for a
  // "100 Continue" that many servers never send.
  if ((r.body || r.body_source) && !find_header(r.headers, "Content-Type") &&
      !append(list, "Content-Type:")) {
    return std::nullopt;
  }
  // To curl, a name with a colon and nothing after it means leaving out the header it would add
  // itself.
  if (!find_header(r.headers, "Expect") && !append(list, "Expect:")) return std::nullopt;
  return list;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The unreserved set with the sub-delims and the marks a path and a query add to it, looked
// up by byte: a lookup's target has thousands.
constexpr std::array<bool, 256> kPlainTargetBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < t.size(); ++c) t[c] = is_unreserved(static_cast<unsigned char>(c));
  // "%" and "#" are missing on purpose of the check below: the first is tested with its two
  // digits, the second makes a target not plain.
  for (const char c : std::string_view("!$&'()*+,;=:@/?")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// RFC 3986's characters of a path and a query, with every "%" starting an escape.
bool is_plain_target(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (kPlainTargetBytes[static_cast<unsigned char>(c)]) continue;
    // An escape cut off by the end is refused: in "a%4" the "%" is at 1, and 1 + 2 reaches the
    // size of 3.
    if (c != '%' || i + 2 >= target.size() || !is_hex(target[i + 1]) || !is_hex(target[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Expects a path that starts with "/"; `at` stands on a slash each round. For "/a/../b" the rounds
// see "a" (0 to 2), then ".." (2 to 5), and the answer is true. Escaped dots do not count.
bool has_dot_segment(std::string_view path) {
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at + 1), path.size());
    const std::string_view segment = path.substr(at + 1, end - at - 1);
    if (segment == "." || segment == "..") return true;
    at = end;
  }
  return false;
}

}  // namespace

// Splits a URL into the address up to the query and the target with path and query: path "/a" with
// query "q=1" gives an address ending in "/a" and the target "/a?q=1". None sends the caller back
// to the whole URL. Redirects rule the split out, because the fixed target would go along to the
// next address.
std::optional<std::pair<std::string, std::string>> address_and_target(const Request& r) {
  constexpr std::string_view kScheme = "https://";
  if (r.max_redirects > 0 || !starts_with_ci(r.url, kScheme)) return std::nullopt;
  const std::string_view url = r.url;
  const std::size_t path = url.find_first_of("/?#", kScheme.size());
  // The first delimiter after the host must be a slash; a query or fragment right behind the host
  // has no path to split off.
  if (path == std::string_view::npos || url[path] != '/') return std::nullopt;
  const std::size_t query = url.find('?', path);
  if (query == std::string_view::npos) return std::nullopt;
  const std::string_view target = url.substr(path);
  // Also turns away a URL with a fragment, as "#" is not a plain byte and must not be sent to the
  // server.
  if (!is_plain_target(target)) return std::nullopt;
  // curl would resolve dot segments in the address but sends a given target untouched, so such a
  // path is left to curl unless the caller wants it as it is.
  if (!r.path_as_is && has_dot_segment(url.substr(path, query - path))) return std::nullopt;
  return std::pair{std::string(url.substr(0, query)), std::string(target)};
}

namespace {

bool set_address(CURL* e, const Request& r) {
  if (const auto split = address_and_target(r)) {
    // curl copies string options, so `split` may go out of scope after this.
    return curl_easy_setopt(e, CURLOPT_URL, split->first.c_str()) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, split->second.c_str()) == CURLE_OK;
  }
  return curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) == CURLE_OK;
}

// The options of one transfer; false when curl refused one (out of memory, too old).
bool set_options(CURL* e, const Pool& pool, const Request& r, Transfer& t, SourceState& source,
                 curl_slist* headers, char* error_buffer) {
  // The request's own limit wins when it is positive; zero or less falls back to the client's.
  const auto limit = r.time_limit.count() > 0 ? r.time_limit : pool.options.time_limit;
  if (!set_address(e, r)) return false;
  // The chain stops at the first refused option. NOSIGNAL keeps curl from using signals for
  // time-outs, which does not work with several threads. on_progress() is called only because
  // NOPROGRESS is 0. SUPPRESS_CONNECT_HEADERS keeps a proxy's CONNECT reply out of on_header().
  // Redirects are off here and turned on below when asked for. `t`, `headers` and the error buffer
  // are kept by address and must outlive the transfer.
  bool ok = curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SHARE, pool.share) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(r.connect_time_limit.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.low_speed_bytes)) ==
                CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(r.low_speed_time.count())) == CURLE_OK;
  if (!ok) return false;
  if (r.path_as_is && curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) != CURLE_OK) return false;
  if (r.max_redirects > 0) {
    // An https chain stays https: a CDN link must not turn a checked download into plain text.
    const char* allowed = starts_with_ci(r.url, "https://") ? "https" : "http,https";
    ok = curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects)) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, allowed) == CURLE_OK;
    if (!ok) return false;
  }
  if (pool.ca_pem) {
    // The blob struct is local, but COPY makes curl take its own copy of the certificates. The
    // cast is needed because curl_blob has a non-const pointer.
    curl_blob blob{const_cast<char*>(pool.ca_pem->data()), pool.ca_pem->size(), CURL_BLOB_COPY};
    // Clearing CAPATH matters as much as setting the blob: a default certificate directory would
    // otherwise be trusted as well.
    ok = curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    if (!ok) return false;
  }
  const std::string_view name = method_name(r.method);
  // Cases that return need no body options; those that break go on to the method name and body
  // below. A GET with a body is among the latter.
  switch (r.method) {
    case Method::Get:
      if (!r.body) return curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      break;
    case Method::Head:
      return curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
    case Method::Post:
      if (!r.body && !r.body_source) {
        // Size and empty fields are set explicitly, since a POST without fields makes curl ask a
        // read callback for the body.
        return curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK &&
               curl_easy_setopt(e, CURLOPT_POSTFIELDS, "") == CURLE_OK;
      }
      break;
    case Method::Patch:
    case Method::Put:
    case Method::Delete:
      break;
  }
  // Replaces only the method word; how curl sends and receives still follows from the body options
  // set below.
  if (r.method != Method::Post &&
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(name).c_str()) != CURLE_OK) {
    return false;
  }
  if (r.body_source) {
    source.source = &*r.body_source;
    const auto size = static_cast<curl_off_t>(r.body_source->size);
    if (curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_READDATA, &source) != CURLE_OK) {
      return false;
    }
    if (r.method == Method::Post) {
      return curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size) == CURLE_OK;
    }
    // PUT and PATCH: an upload with the method name set above.
    return curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size) == CURLE_OK;
  }
  // PUT, PATCH and DELETE without a body end here and send only their method and headers.
  if (!r.body) return true;
  // The explicit size lets the body hold NUL bytes. curl does not copy POSTFIELDS, so the request
  // must stay unchanged until the transfer is over.
  return curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(r.body->size())) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data()) == CURLE_OK;
}

// After drive() exactly one of `finished`, `stopped` and `setup_failure` is set; `code` means
// something only with `finished`.
struct Outcome {
  bool finished = false;
  bool stopped = false;
  CURLcode code = CURLE_OK;
  std::optional<std::string> setup_failure;
};

// Drives the transfer on its own connection set; a stop request wakes the wait at once.
Outcome drive(CURLM* m, CURL* e, const Transfer& t) {
  Outcome out;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    out.setup_failure = "the transfer could not be started";
    return out;
  }
  {
    // curl_multi_wakeup may be called from another thread. The inner scope ends the callback
    // before the function returns: its destructor waits for a running call, so no late wake-up
    // reaches a multi handle that was already given back or closed.
    std::stop_callback wake(t.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (t.stop.stop_requested()) {
        out.stopped = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          out.finished = true;
          // Copied now, because the message is no longer valid once the handle is removed.
          out.code = msg->data.result;
        }
      }
      // Tested before `mc`, so a result that has arrived wins over an error of the multi handle.
      if (out.finished) break;
      if (mc == CURLM_OK && running == 0) {
        out.setup_failure = "the transfer ended without a result";
        break;
      }
      // Sleeps until there is traffic, a curl time-out or a wake-up, and at most one second. The
      // test below covers a failure of either call.
      if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        out.setup_failure = curl_multi_strerror(mc);
        break;
      }
    }
  }
  // Every way out of the loop passes here: the easy handle must be off the multi handle before it
  // is reset, reused or freed.
  curl_multi_remove_handle(m, e);
  return out;
}

// Adds the status and headers only when the final head was complete, so an interim reply is not
// taken for the answer.
Error failed(Failure failure, std::string text, const Transfer& t) {
  Error err = error_of(failure, std::move(text));
  if (t.head_done) {
    err.status = t.status;
    err.headers = t.headers;
  }
  return err;
}

}  // namespace

Client Client::create(ClientOptions options) { return Client(make_pool(options, std::nullopt)); }

// None stands both for the default trust and for a client without a pool.
std::optional<std::string> Client::trusted_ca_pem() const {
  return pool_ ? pool_->ca_pem : std::nullopt;
}

Client Client::create_trusting_only(std::string ca_pem, ClientOptions options) {
  return Client(make_pool(options, std::move(ca_pem)));
}

// Blocks the calling thread until the transfer ends. The client must have a pool, and the request
// must outlive the call because curl and the callbacks read from it directly.
Result Client::perform(const Request& request, std::stop_token stop) const {
  if (auto refused = refusal(request)) return std::unexpected(std::move(*refused));
  Pool& pool = *pool_;
  if (pool.share == nullptr) {
    return std::unexpected(error_of(Failure::Setup, "the HTTP library could not be set up"));
  }
  // An early stop costs neither a slot nor a connection.
  if (stop.stop_requested()) {
    return std::unexpected(error_of(Failure::Stopped, std::string(kStoppedText)));
  }
  Transfer t;
  t.stop = std::move(stop);
  t.body_limit = request.body_limit > 0 ? request.body_limit : pool.options.body_limit;
  t.on_piece = &request.on_piece;
  std::optional<Slist> headers = header_list(request);
  // Starts zeroed, so a first byte that is not NUL later shows that curl wrote a text.
  std::array<char, CURL_ERROR_SIZE + 1> error_buffer{};
  SourceState source;
  Pool::Slot slot = pool.take();
  if (slot.multi == nullptr) {
    Pool::close(slot);
    return std::unexpected(error_of(Failure::Setup, "the HTTP library could not be set up"));
  }
  // The order counts: the list and the easy handle are tested before set_options() uses them.
  if (!headers || slot.easy == nullptr ||
      !set_options(slot.easy, pool, request, t, source, headers->get(), error_buffer.data())) {
    // A handle that refused an option may hold some of the others: not used again.
    Pool::close(slot);
    return std::unexpected(error_of(Failure::Setup, "the request could not be set up"));
  }
  const Outcome out = drive(slot.multi, slot.easy, t);
  // Its options point into this call (headers, body, buffers): none of them may reach the next.
  curl_easy_reset(slot.easy);
  pool.give(slot);

  // Our own outcomes come before curl's code, which is meaningful only for a transfer that
  // finished.
  if (out.setup_failure) return std::unexpected(failed(Failure::Setup, *out.setup_failure, t));
  if (out.stopped) return std::unexpected(failed(Failure::Stopped, std::string(kStoppedText), t));
  if (out.code != CURLE_OK) {
    // Must precede failure_of(), to which this is just a write error and so Other.
    if (t.over_limit) {
      return std::unexpected(failed(
          Failure::BodyTooLarge, fmt::format("reply body larger than {} bytes", t.body_limit), t));
    }
    // An aborted read has the same curl code as a stop request and would be reported as Stopped
    // further down.
    if (source.failed) {
      return std::unexpected(failed(Failure::Send, "the request body could not be read", t));
    }
    // The first address was checked above: a scheme refused now is where a redirect led.
    // No status: the head that came was a redirect's, not the reply's.
    if (out.code == CURLE_UNSUPPORTED_PROTOCOL && request.max_redirects > 0) {
      return std::unexpected(
          error_of(Failure::Redirect, "a redirect led to a scheme that is not allowed"));
    }
    if (out.code == CURLE_TOO_MANY_REDIRECTS) {
      return std::unexpected(error_of(
          Failure::Redirect, fmt::format("more than {} redirects", request.max_redirects)));
    }
    const Failure failure = failure_of(out.code);
    if (failure == Failure::Stopped) {
      return std::unexpected(failed(failure, std::string(kStoppedText), t));
    }
    // The buffer's text is more specific when there is one; otherwise the general text for the
    // code is used.
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                               : std::string(curl_easy_strerror(out.code));
    return std::unexpected(failed(failure, std::move(text), t));
  }
  // Any status that arrived counts as success here, 404 and 500 included; callers must look at the
  // status themselves.
  return Response{t.status, std::move(t.headers), std::move(t.body)};
}

boost::asio::awaitable<Result> Client::send(Request request, boost::asio::thread_pool& pool,
                                            std::stop_token stop) const {
  const rt::CallStop call(std::move(stop));
  // The job owns its request and a copy of the client, which keeps the shared pool alive while a
  // worker thread runs it.
  auto job = [client = *this, request = std::move(request), token = call.token()] {
    return client.perform(request, token);
  };
  // `call` lives in the coroutine frame until the job's result is back, so it outlasts the job's
  // wait; the thread pool is held by reference and must outlast it too.
  co_return co_await rt::spawn_blocking(pool, std::move(job));
}

}  // namespace hub::platform::http
