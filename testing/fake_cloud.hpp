#pragma once
// A fake of the hub's cloud project on one TLS port of 127.0.0.1: REST tables answered as
// PostgREST does (under /rest/v1/), object uploads (POST /storage/v1/object/{bucket}/{path}),
// a log of every request, a count of TLS connections, and scripted answers for chosen
// requests. Its CA and leaf certificate are made when it starts; a test may have it present a
// leaf for other names, or one from another CA. It serves on threads of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_rest_tables.hpp"
#include "testing/hang_limit.hpp"

namespace hub::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;   // as sent: path and raw query
  FakeHeaders headers;  // names as sent, in order
  std::string body;     // empty when above the fake's kept_body_limit
  std::uint64_t body_size = 0;
  std::chrono::steady_clock::time_point received_at{};  // when its whole body had come in

  // The first header of that name (ASCII case folded).
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The first query parameter of that name, decoded.
  std::optional<std::string> query(std::string_view name) const;
};

// An answer given in place of the fake's own to the requests it matches.
struct FakeAnswer {
  std::string method{};         // empty: any
  std::string target_prefix{};  // matched against the raw target
  int status = 200;
  std::string body{};
  FakeHeaders headers{};
  std::chrono::milliseconds delay{0};  // before the reply head is sent
  enum class Close {
    No,
    BeforeHead,  // the connection closes without a reply
    AfterHead,   // the head promises more body than is sent, then the connection closes
  } close = Close::No;
  int times = 1;  // how many requests it answers; 0 for all
};

struct FakeCloudOptions {
  std::vector<std::string> leaf_dns = {"localhost"};
  std::vector<std::string> leaf_ips = {"127.0.0.1"};
  // The leaf is signed by a second CA that clients are not given.
  bool leaf_from_other_ca = false;
  // Plain HTTP on 127.0.0.1 in place of TLS (base_url() then starts with "http://").
  bool plain_http = false;
  // Largest request body taken.
  std::uint64_t body_limit = std::uint64_t{256} << 20;
  // Bodies above this are neither logged nor stored (objects keep their size), so that a
  // benchmark's large upload is not held twice.
  std::uint64_t kept_body_limit = UINT64_MAX;
};

// Extra routes (the diagnostics API, ...): asked before the fake's own; none passes on.
using FakeRoute = std::function<std::optional<FakeReply>(const FakeRequest&)>;

// A TLS connection whose request asks for a WebSocket upgrade (testing/fake_upgrade.hpp); the
// handler returns true when it took the connection over (it is closed when it returns).
struct FakeUpgrade;
using FakeUpgradeHandler = std::function<bool(FakeUpgrade&)>;

struct StoredObject {
  std::string content_type;
  std::string bytes;
  std::uint64_t size = 0;
};

// The recording tables with the keys their upserts merge on: pack_video_segments
// (hub_id, file_name), pack_hub_recorder_status (hub_id), pack_video_keyframes,
// pack_video_fetch_requests and pack_video_windows.
class FakeCloud;
void create_recording_tables(FakeCloud& cloud);

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:{port}".
  std::string base_url() const;
  // The CA that clients of the fake trust.
  const std::string& ca_pem() const;

  // Tables: a request to a table not created (or seeded) gets PostgREST's 404.
  void create_table(const std::string& table);
  void put_rows(const std::string& table, const nlohmann::json& rows);
  void set_unique(const std::string& table, std::vector<std::string> columns);
  nlohmann::json rows(const std::string& table) const;

  std::optional<StoredObject> object(const std::string& bucket, const std::string& path) const;

  // Requests whose "apikey" header is not `key` get 401.
  void require_api_key(std::string key);

  void script(FakeAnswer answer);
  void add_route(FakeRoute route);
  void set_upgrade_handler(FakeUpgradeHandler handler);

  std::vector<FakeRequest> requests() const;
  void clear_requests();
  // Blocks until at least `n` requests were logged; false when `limit` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = kHangLimit) const;
  // TLS handshakes completed.
  std::size_t tls_connections() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace hub::testing
