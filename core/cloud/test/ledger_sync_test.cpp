// Ledger runs, the clean-up, the last-seen stamp and the read-only fallback against the fake
// cloud over TLS, with config.toml in a private home.
#include "core/cloud/ledger_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/base/config_file.hpp"
#include "core/base/json_write.hpp"
#include "core/base/version.hpp"
#include "core/cloud/device_rows.hpp"
#include "core/cloud/ledger_fallback.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/test/ledger_fixture.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/socket_util.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeCloud;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;

// Fills each marker in turn (bodies use "$": their own braces are JSON).
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values,
                 std::string_view marker = "{}") {
  // Needs at least as many markers as values: with too few, find returns npos and replace throws
  // std::out_of_range. Markers beyond the last value stay in the text.
  std::string out(pattern);
  std::size_t at = 0;
  for (std::string_view v : values) {
    at = out.find(marker, at);
    out.replace(at, marker.size(), v);
    // The search goes on behind the inserted value, so a value that itself holds the marker is not
    // filled again. For "a{}b{}" with "1" and "2", the first hit is at 1, the second at 3, and the
    // result is "a1b2".
    at += v.size();
  }
  return out;
}
std::string body(std::string_view pattern, std::initializer_list<std::string_view> values) {
  return fill(pattern, values, "$");
}

// A file that cannot be read gives empty text instead of failing the test here.
std::string read_text(const fs::path& p) { return platform::read_file(p).value_or(""); }

// The id the fake cloud is expected to give its n-th created row, counted across tables: in the
// first-run test the hub row is 1 and the two printers are 2 and 3. The number is padded to twelve
// digits to fill the last group.
std::string fake_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// What the tests compare of a logged request.
struct Sent {
  std::string method;
  std::string target;
  std::string body{};
  friend bool operator==(const Sent&, const Sent&) = default;
  // Lets GoogleTest print the method, target and body when two request lists differ.
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << s.method << " " << s.target << " " << s.body;
  }
};

// Printers made here share one device id and address, so in these tests the name alone tells them
// apart. The kind keeps its default, which printer_body expects to be written as "label".
base::PrinterEntry printer(std::string name) {
  base::PrinterEntry p;
  p.device_id = "net:10.0.0.5:9100";
  p.name = std::move(name);
  p.connection = "network";
  p.address = "10.0.0.5:9100";
  return p;
}

// The serial settings are left at their defaults; scale_body spells those out as 9600 baud, 8 data
// bits, no parity and 1 stop bit.
base::ScaleEntry scale(std::string name) {
  base::ScaleEntry s;
  s.device_id = "scale-ser:COM3";
  s.name = std::move(name);
  s.family = "serial";
  s.protocol = "generic";
  s.port = "COM3";
  return s;
}

// Common ground for the ledger tests: one fake cloud, a private home for config.toml, a manual
// clock and a capture of the cloud log. The constructor leaves a hub with one printer, one scale
// and no hub row id, so a plain run() has to create everything.
class Ledger : public ::testing::Test {
 protected:
  Ledger() {
    // The machine name feeds the hub name: "station" and the first eight characters of the hub id
    // below give the "station-1a2b3c4d" that the expected bodies contain.
    home_.env().set("COMPUTERNAME", "station");
    // Keeps a value from the surrounding environment out of the tests that rely on the claim being
    // off.
    home_.env().unset("LUMAROK_WES_CLAIM_ENABLED");
    fake_.create_table("lumaroks");
    fake_.create_table("devices");
    base::HubConfig c;
    c.hub.token_salt = "salt";
    c.hub.token_hash = "hash";
    c.hub.pairing_code = "ABC123";
    c.hub.hub_id = "1a2b3c4d-0000-4000-8000-000000000000";
    c.cloud.enabled = true;
    // The trailing slash is deliberate test input: the expected targets still begin with a single
    // slash before "rest".
    c.cloud.supabase_url = fake_.base_url() + "/";
    c.cloud.supabase_anon_key = base::Secret("anon-key-1");
    c.cloud.organization_id = "org-1";
    c.cloud.warehouse_id = "wh-A";
    c.printers = {printer("Label")};
    c.scales = {scale("Bench")};
    set_config(c);
  }

  // Puts the same configuration into the live store and onto disk, so any later difference between
  // the two comes from the code under test. The write guard is a temporary and is gone before the
  // file is saved.
  void set_config(const base::HubConfig& c) {
    *store_.write_blocking() = c;
    EXPECT_TRUE(base::save_hub_config(c));
  }
  base::HubConfig live() { return *store_.read_blocking(); }
  // A missing file and one that fails to load both give nullopt, so tests that need the content
  // assert on the result before they dereference it.
  std::optional<base::HubConfig> on_disk() {
    auto c = base::load_existing_hub_config();
    if (!c) return std::nullopt;
    return *c;
  }
  // Dereferenced without a check, so the live configuration must be one that yields a context. It
  // reads the store under a lock and therefore cannot be called while the test holds the write
  // guard.
  CloudContext context() { return *cloud_context_of(live()); }
  // The clock stands still until a test advances it, so this text equals the stamp a run has
  // written and whole bodies can be compared.
  std::string now() const { return utc_rfc3339_millis(clock_.system_now()); }

  LedgerEnv env(FakeCloud& fake) {
    // The certificate text is copied into the lambda, so the client factory does not refer back to
    // the fake. Clients it makes trust this fake's CA and no other.
    std::string pem = fake.ca_pem();
    return LedgerEnv{store_, runtime_.blocking_pool(), &clock_,
                     [pem] { return platform::http::Client::create_trusting_only(pem); }};
  }
  LedgerSyncOutcome run() { return run_with(fake_); }
  LedgerSyncOutcome run_with(FakeCloud& fake) {
    return runtime_.block_on(sync_device_ledger(env(fake), context()));
  }
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& r : fake_.requests()) out.push_back({r.method, r.target, r.body});
    return out;
  }

  // A printer row body as the run writes it for printer(name).
  std::string printer_body(std::string_view hub, std::string_view name,
                           std::string_view extra = R"(,"warehouse_id":"wh-A")") const {
    // The comparison is textual, so the keys stand in the alphabetical order in which they are
    // sent. The last marker sits behind the status value, which lets `extra` add the warehouse or,
    // when empty, leave it out.
    return body(R"({"address":"10.0.0.5:9100","config":{},"connection":"network",)"
                R"("device_type":"printer","hub_id":"$","last_seen_at":"$","model":null,)"
                R"("name":"$","organization_id":"org-1","printer_kind":"label",)"
                R"("status":"unknown"$})",
                {hub, now(), name, extra});
  }
  std::string scale_body(std::string_view hub, std::string_view name) const {
    return body(R"({"address":"COM3","config":{"baud":9600,"data_bits":8,"family":"serial",)"
                R"("is_default":false,"parity":"none","port":"COM3","protocol":"generic",)"
                R"("stop_bits":1},"connection":"serial","device_type":"scale","hub_id":"$",)"
                R"("last_seen_at":"$","name":"$","organization_id":"org-1",)"
                R"("status":"unknown","warehouse_id":"wh-A"})",
                {hub, now(), name});
  }
  std::string hub_create_body() const {
    // Unlike the body of a hub row update, this one names the organization.
    return body(R"({"hub_version":"$","last_heartbeat_at":"$","name":"station-1a2b3c4d",)"
                R"("organization_id":"org-1","platform":"linux","warehouse_id":"wh-A"})",
                {base::kHubVersion, now()});
  }
  // `hub` goes in as given, so a caller with reserved characters in the id must pass it already
  // percent-encoded. The result serves both as an expected target and as a prefix for scripted
  // answers.
  static std::string devices_fetch(std::string_view hub) {
    return fill("/rest/v1/devices?hub_id=eq.{}&select=id,name,warehouse_id,config,device_type",
                {hub});
  }

  // Declared first and so destroyed last: the home directory and the environment settings outlast
  // the members that may still use them.
  testing::TempHome home_;
  FakeCloud fake_;
  rt::Runtime runtime_{2, 2};
  rt::ManualClock clock_;
  // Must follow runtime_, whose blocking pool it is built on.
  base::ConfigStore store_{base::HubConfig{}, runtime_.blocking_pool()};
  LogCapture log_{kCloudLogTarget};
};

TEST_F(Ledger, AFirstRunCreatesEveryRowAndKeepsTheHubRowId) {
  base::HubConfig c = live();
  c.printers.push_back(printer("Office"));
  set_config(c);

  const LedgerSyncOutcome r = run();
  ASSERT_TRUE(r) << r.error();
  const std::string hub = fake_id(1);
  // The mapping lists printers; the scale row is created as well but does not appear in it.
  const DeviceMapping want = {{fake_id(2), "Label"}, {fake_id(3), "Office"}};
  EXPECT_EQ(r->mapping, want);
  const std::vector<Sent> expected = {
      {"POST", "/rest/v1/lumaroks", hub_create_body()},
      {"GET", devices_fetch(hub)},
      {"POST", "/rest/v1/devices", printer_body(hub, "Label")},
      {"POST", "/rest/v1/devices", printer_body(hub, "Office")},
      {"POST", "/rest/v1/devices", scale_body(hub, "Bench")},
  };
  EXPECT_EQ(sent(), expected);
  for (const auto& req : fake_.requests()) EXPECT_EQ(req.header("apikey"), "anon-key-1");
  EXPECT_EQ(fake_.tls_connections(), 1u);  // one client, one connection for the whole run

  EXPECT_EQ(live().cloud.hub_row_id, hub);
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->cloud.hub_row_id, hub);
  // The whole configuration is compared, not just the id, so a write-back that lost another
  // setting on disk would show here.
  EXPECT_EQ(*on_disk(), live());
  EXPECT_EQ(log_.lines_with("台账同步完成"),
            std::vector<std::string>{"info " + fill(kLedgerSyncDone, {hub, "2", "1"})});
  EXPECT_EQ(fake_.rows("devices").size(), 3u);
}

TEST_F(Ledger, ALaterRunUpdatesMatchedRowsAndDeletesLeftovers) {
  base::HubConfig c = live();
  c.cloud.hub_row_id = "hub-9";
  c.printers = {printer("Label"), printer("NoType"), printer("Twice"), printer("Twice")};
  set_config(c);
  fake_.put_rows("lumaroks", json{{"id", "hub-9"}, {"name", "old"}});
  // The fetch answers the fixture; the writes reach the table, which lacks r-blank.
  for (const json& row : test::fetched_fixture()) {
    // Rows that lack an id yield null here and are inserted too; the bare string is skipped.
    // Leaving r-blank out makes its later DELETE hit no row, which is the "missed" case among the
    // expected log lines.
    if (row.is_object() && row.value("id", json()) != "r-blank") fake_.put_rows("devices", row);
  }
  fake_.script({.method = "GET",
                .target_prefix = devices_fetch("hub-9"),
                .body = test::fetched_fixture().dump()});
  // One failing delete in the middle of the clean-up shows that the remaining deletes are still
  // sent.
  fake_.script({.method = "DELETE",
                .target_prefix = "/rest/v1/devices?id=eq.r-case",
                .status = 500,
                .body = "boom"});
  const std::string before = base::dump_json(json(*on_disk()->cloud.hub_row_id));

  const LedgerSyncOutcome r = run();
  ASSERT_TRUE(r) << r.error();  // no clean-up problem fails the run
  // Names match exactly: "Label" takes neither "label" nor "Label " with its trailing blank. A row
  // without a type still matches a printer, and both printers named "Twice" share r-dup2, the
  // later of the two rows.
  const DeviceMapping want = {
      {"r-label", "Label"}, {"r-notype", "NoType"}, {"r-dup2", "Twice"}, {"r-dup2", "Twice"}};
  EXPECT_EQ(r->mapping, want);

  std::vector<std::pair<std::string, std::string>> calls;
  for (const Sent& s : sent()) calls.push_back({s.method, s.target});
  // Updates come in configuration order, printers before scales, and the deletes follow in the
  // same order of kinds. Left alone are r-dup1, whose name is still configured, the row with the
  // numeric id, and rows whose type is neither exactly "printer" nor "scale", such as r-Scale and
  // r-numeric-cam.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATCH", "/rest/v1/lumaroks?id=eq.hub-9"},
      {"GET", devices_fetch("hub-9")},
      {"PATCH", "/rest/v1/devices?id=eq.r-label"},
      {"PATCH", "/rest/v1/devices?id=eq.r-notype"},
      {"PATCH", "/rest/v1/devices?id=eq.r-dup2"},
      {"PATCH", "/rest/v1/devices?id=eq.r-dup2"},
      {"PATCH", "/rest/v1/devices?id=eq.r-scale"},
      {"DELETE", "/rest/v1/devices?id=eq.r-case"},
      {"DELETE", "/rest/v1/devices?id=eq.r-blank"},
      {"DELETE", "/rest/v1/devices?id=eq.r-scale-as-printer"},
      {"DELETE", "/rest/v1/devices?id=eq.r-scale-old"},
  };
  EXPECT_EQ(calls, expected);
  // An update leaves out organization_id, which the creation body carries.
  EXPECT_EQ(sent()[0].body,
            body(R"({"hub_version":"$","last_heartbeat_at":"$","name":"station-1a2b3c4d",)"
                 R"("platform":"linux","warehouse_id":"wh-A"})",
                 {base::kHubVersion, now()}));
  // The drifted row keeps the cloud's warehouse: the body has none.
  EXPECT_EQ(sent()[2].body, body(R"({"address":"10.0.0.5:9100","config":{"dpi":203},)"
                                 R"("connection":"network","device_type":"printer",)"
                                 R"("hub_id":"hub-9","last_seen_at":"$","model":null,)"
                                 R"("name":"Label","organization_id":"org-1",)"
                                 R"("printer_kind":"label","status":"unknown"})",
                                 {now()}));
  EXPECT_EQ(fake_.tls_connections(), 1u);

  // The final line counts configured printers, not distinct rows: the two named "Twice" share a
  // row, yet the count is 4. The failed and the missed delete each give a warning, the successful
  // ones an info line.
  const std::vector<std::string> lines = {
      "warning " + fill(kWarehouseDrift, {"Label", "wh-B", "wh-A"}),
      "warning " + fill(kPrinterRowDeleteFailed,
                        {"label", "r-case", "Supabase 500 Internal Server Error: boom"}),
      "warning " + fill(kPrinterRowMissed, {"Label ", "r-blank"}),
      "info " + fill(kScaleRowDeleted, {"Dup", "r-scale-as-printer"}),
      "info " + fill(kScaleRowDeleted, {"Gone scale", "r-scale-old"}),
      "info " + fill(kLedgerSyncDone, {"hub-9", "4", "1"}),
  };
  EXPECT_EQ(log_.lines(), lines);
  // The stored id was already right, so the run must leave it unchanged on disk.
  EXPECT_EQ(base::dump_json(json(*on_disk()->cloud.hub_row_id)), before);
}

TEST_F(Ledger, AHubRowDeletedInTheCloudIsCreatedAgain) {
  base::HubConfig c = live();
  c.cloud.hub_row_id = "gone";
  c.printers.clear();
  c.scales.clear();
  set_config(c);
  const LedgerSyncOutcome r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->mapping.empty());
  // The PATCH for "gone" finds no row, the POST creates a new one, and the device fetch follows.
  // With no printers or scales configured nothing else is sent.
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[0].target, "/rest/v1/lumaroks?id=eq.gone");
  EXPECT_EQ(sent()[1].method, "POST");
  EXPECT_EQ(live().cloud.hub_row_id, fake_id(1));
  EXPECT_EQ(on_disk()->cloud.hub_row_id, fake_id(1));
}

TEST_F(Ledger, AFailedRequestEndsTheRunWithItsText) {
  // One request that goes wrong and what the run must report. An answer left at its default status
  // is turned into a 503 in the loop; cases that set 201 keep their own reply, because there the
  // status is fine and the content is not.
  struct Case {
    std::string name;
    std::optional<std::string> hub_row_id;
    FakeAnswer answer;
    std::size_t requests;  // the failing one is the last
    std::string error = "Supabase 503 Service Unavailable: down";
  };
  // The count follows from the order of a run. For the scale update it is the hub PATCH, the
  // device GET, the PATCH of p and the PATCH of s, so 4; for a printer creation it is PATCH, GET
  // and POST, so 3.
  const std::vector<Case> cases = {
      {"hub row update", "hub-9", {.method = "PATCH", .target_prefix = "/rest/v1/lumaroks"}, 1},
      {"hub row creation",
       std::nullopt,
       {.method = "POST", .target_prefix = "/rest/v1/lumaroks"},
       1},
      {"device fetch", "hub-9", {.method = "GET", .target_prefix = "/rest/v1/devices"}, 2},
      {"printer update",
       "hub-9",
       {.method = "PATCH", .target_prefix = "/rest/v1/devices?id=eq.p"},
       3},
      {"printer creation", "hub-9", {.method = "POST", .target_prefix = "/rest/v1/devices"}, 3},
      {"scale update",
       "hub-9",
       {.method = "PATCH", .target_prefix = "/rest/v1/devices?id=eq.s"},
       4},
      {"hub row without id",
       std::nullopt,
       {.method = "POST", .target_prefix = "/rest/v1/lumaroks", .status = 201, .body = "[]"},
       1,
       std::string(kHubRowNoId)},
      {"hub row with a numeric id",
       std::nullopt,
       {.method = "POST",
        .target_prefix = "/rest/v1/lumaroks",
        .status = 201,
        .body = R"([{"id":5}])"},
       1,
       std::string(kHubRowNoId)},
      {"printer row as an object",
       "hub-9",
       {.method = "POST",
        .target_prefix = "/rest/v1/devices",
        .status = 201,
        .body = R"({"id":"x"})"},
       3,
       std::string(kDeviceRowNoId) + "Label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud fake;  // scripts not used by a case must not reach the next
    fake.create_table("devices");
    fake.put_rows("lumaroks", json{{"id", "hub-9"}});
    base::HubConfig cfg = live();
    cfg.cloud.supabase_url = fake.base_url();
    cfg.cloud.hub_row_id = c.hub_row_id;
    set_config(cfg);
    const std::string disk_before = base::serialize_hub_config(cfg).value();
    // These two cases need rows that already match the configured names, since otherwise the run
    // would create devices instead of updating them.
    const bool update = c.name == "printer update" || c.name == "scale update";
    // In the "device fetch" case this script would match the same GET as the failing answer, so it
    // is left out there.
    if (c.name != "device fetch") {
      fake.script({.method = "GET",
                   .target_prefix = devices_fetch("hub-9"),
                   .body = update ? R"([{"id":"p","name":"Label","device_type":"printer"},
                                        {"id":"s","name":"Bench","device_type":"scale"}])"
                                  : "[]"});
    }
    FakeAnswer answer = c.answer;
    // 200 is the default status and marks a case that wants the plain failure; the text "down"
    // then ends the expected error.
    if (answer.status == 200) {
      answer.status = 503;
      answer.body = "down";
    }
    fake.script(answer);
    const LedgerSyncOutcome r = run_with(fake);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Checks that the run stops at the failing request and does not go on to later rows.
    EXPECT_EQ(fake.requests().size(), c.requests);
    // Without a usable id from the cloud nothing may be stored, neither in the live configuration
    // nor in the file.
    if (!c.hub_row_id) {
      EXPECT_EQ(live().cloud.hub_row_id, std::nullopt);
      EXPECT_EQ(base::serialize_hub_config(*on_disk()).value(), disk_before);
    }
  }
  EXPECT_EQ(log_.count("台账同步完成"), 0u);
}

// Only a printer's creation needs the new row's id (for the mapping): a scale's 2xx reply is
// not examined, whatever its shape.
TEST_F(Ledger, AScaleCreationReplyIsNotExamined) {
  // An empty array, a bare object, a numeric id and no body at all: the first three are shapes
  // that fail the run when a hub or printer row is created.
  for (const char* reply : {"[]", R"({"id":"x"})", R"([{"id":5}])", ""}) {
    SCOPED_TRACE(reply);
    FakeCloud fake;
    fake.create_table("devices");
    fake.put_rows("lumaroks", json{{"id", "hub-9"}});
    base::HubConfig cfg = live();
    cfg.cloud.supabase_url = fake.base_url();
    cfg.cloud.hub_row_id = "hub-9";
    cfg.printers.clear();
    set_config(cfg);
    fake.script(
        {.method = "POST", .target_prefix = "/rest/v1/devices", .status = 201, .body = reply});
    const LedgerSyncOutcome r = run_with(fake);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->mapping.empty());
    // The hub PATCH, the device GET on an empty table and then the POST for the scale.
    ASSERT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(fake.requests()[2].method, "POST");
  }
  // log_ lives through the whole loop, so this is one completion line for each of the four
  // replies.
  EXPECT_EQ(log_.count("台账同步完成"), 4u);
}

// A deadline that strikes while a new hub row's id waits to be written back: the id is kept,
// or every later run would create another row.
TEST_F(Ledger, ADeadlineDuringTheHubRowWriteBackKeepsTheId) {
  base::HubConfig c = live();
  c.cloud.hub_row_id.reset();
  set_config(c);
  // Taken before the write lock below, because context() reads the store and would wait for that
  // lock.
  const CloudContext ctx = context();
  fake_.script({.method = "POST",
                .target_prefix = "/rest/v1/lumaroks",
                .status = 201,
                .body = R"([{"id":"new-hub"}])"});
  // Blocks the write-back from the outside. The optional lets the test release the lock at a
  // chosen moment further down.
  std::optional<base::ConfigStore::WriteGuard> held(store_.write_blocking());
  auto limited = boost::asio::co_spawn(
      runtime_.executor(),
      [&]() -> boost::asio::awaitable<std::size_t> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The || cancels the slower side once one has finished, but completes after both have
        // ended. Index 0 would be the sync and 1 the sleep, and the sync can still finish its
        // write-back after it has lost.
        auto first = co_await (sync_device_ledger(env(fake_), ctx) || clock_.sleep(5s));
        co_return first.index();
      },
      boost::asio::use_future);
  ASSERT_TRUE(fake_.wait_for_requests(1));
  // The deadline must be registered with the clock before the clock moves, or advancing it would
  // not reach that sleep.
  clock_.wait_for_sleepers(1);
  std::this_thread::sleep_for(200ms);  // the reply is in: the write-back waits for the lock
  clock_.advance(5s);
  std::this_thread::sleep_for(100ms);
  // By now the cancellation has had time to arrive while the write-back was still waiting.
  // Releasing the lock shows whether it goes on to store the id.
  held.reset();
  ASSERT_EQ(limited.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(limited.get(), 1u);  // the deadline won
  EXPECT_EQ(live().cloud.hub_row_id, "new-hub");
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->cloud.hub_row_id, "new-hub");
  EXPECT_EQ(fake_.requests().size(), 1u);  // nothing after the write-back
}

// A save by another writer while the run waits for its reply: both survive on disk.
TEST_F(Ledger, ASaveRacingTheWriteBackIsKept) {
  // The delay leaves the other thread time to take the write lock after the request is sent and
  // before the reply arrives.
  fake_.script({.method = "POST",
                .target_prefix = "/rest/v1/lumaroks",
                .status = 201,
                .body = R"([{"id":"new-hub"}])",
                .delay = 300ms});
  std::thread other([&] {
    ASSERT_TRUE(fake_.wait_for_requests(1));
    auto guard = store_.write_blocking();
    guard->printers.push_back(printer("Added meanwhile"));
    // Past the reply: the run now waits for the lock.
    std::this_thread::sleep_for(600ms);
    // The guard is handed over to save, so the added printer is written by the writer that put it
    // into the live configuration. The run's own write-back follows and must not put back an older
    // file.
    auto saved = runtime_.block_on(store_.save(std::move(guard)));
    ASSERT_TRUE(saved) << saved.error();
  });
  const LedgerSyncOutcome r = run();
  other.join();
  ASSERT_TRUE(r) << r.error();
  const auto disk = on_disk();
  ASSERT_TRUE(disk);
  // Both changes have to be there: the id from the run and, below, the printer from the other
  // thread.
  EXPECT_EQ(disk->cloud.hub_row_id, "new-hub");
  ASSERT_EQ(disk->printers.size(), 2u);
  EXPECT_EQ(disk->printers[1].name, "Added meanwhile");
  EXPECT_EQ(*disk, live());
}

// A write-back stopped while its file work still waits for the pool: the next writer finds
// the id on disk, never the file as it was before.
TEST_F(Ledger, AStoppedHubRowWriteBackKeepsTheLockUntilTheFileIsWritten) {
  base::HubConfig c = live();
  c.cloud.hub_row_id.reset();
  set_config(c);
  // A separate pool with one thread, so the test decides when file work can run. The store and the
  // runtime below use it in place of the fixture's own.
  boost::asio::thread_pool pool(1);
  std::promise<void> gate;
  // Occupies the only thread until the gate opens, so file work posted later has to queue behind
  // it.
  boost::asio::post(pool, [open = gate.get_future().share()] { open.wait(); });
  base::ConfigStore store(c, pool);
  rt::Runtime runtime(1, pool);
  rt::Task task = rt::spawn(runtime.executor(),
                            write_back_hub_row_id(LedgerEnv{store, pool, &clock_}, "new-hub"));
  // Holding the lock, its file work queued behind the gate.
  ASSERT_TRUE(testing::wait_until([&] { return !store.try_read(); }));
  // Gives the write-back time to post its file work after taking the lock.
  std::this_thread::sleep_for(50ms);
  task.abort();
  // The task counts as finished although the gate is still shut and the file has not been written.
  ASSERT_TRUE(testing::wait_until([&] { return task.is_finished(); }));

  // The next writer. The store comes in as a parameter because the lambda is a temporary that is
  // gone while the coroutine still runs, so a captured reference would dangle; parameters live in
  // the coroutine frame.
  auto seen = boost::asio::co_spawn(
      runtime.executor(),
      [](base::ConfigStore& s) -> boost::asio::awaitable<std::optional<std::string>> {
        auto guard = co_await s.write();
        auto disk = base::load_existing_hub_config();
        co_return disk ? disk->cloud.hub_row_id : std::optional<std::string>("(unreadable)");
      }(store),
      boost::asio::use_future);
  // A timeout is the wanted result: the lock is still held on behalf of the queued file work even
  // though its task has ended. Had it been free, this writer would have read the file without the
  // new id.
  EXPECT_EQ(seen.wait_for(100ms), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(seen.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(seen.get(), "new-hub");
  EXPECT_EQ(store.read_blocking()->cloud.hub_row_id, "new-hub");
  runtime.stop();
  // Comes after the gate was opened; with the first job still waiting, join would not return.
  pool.join();
}

using hub::testing::FileSizeLimit;

TEST_F(Ledger, AWriteBackToAMissingCorruptOrUnwritableFile) {
  const fs::path file = base::config_file_path();
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string warning;  // the start of the one warning
    bool file_is_live;    // else the file stays as it was
  };
  // A missing or corrupt file is replaced by the live configuration with one warning about the
  // reread. When saving itself fails, the warning is about the write and the old file stays.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(file); },
       "warning " + fill(kRereadFailed, {"读取配置失败: the file does not exist"}), true},
      {"corrupt", [&] { std::ofstream(file, std::ios::trunc) << "[hub\n"; },
       "warning " + fill(kRereadFailed, {"解析配置失败: "}), true},
      {"unwritable", [] {}, "warning " + fill(kWriteBackSaveFailed, {"写入配置失败: "}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::HubConfig cfg = live();
    cfg.cloud.hub_row_id.reset();
    cfg.printers.clear();
    cfg.scales.clear();
    set_config(cfg);
    c.damage();
    // Read after the damage and before the run, so it is the exact text an unwritable file must
    // still have at the end.
    const std::string before = read_text(file);
    // A capture for this case alone, so that warnings from earlier cases do not enter the count of
    // one.
    LogCapture log(kCloudLogTarget);
    std::optional<FileSizeLimit> limit;
    // Set after set_config has saved the file and lifted right after the run, so that the limit
    // falls on the write-back and not on the test's own set-up or checks.
    if (c.name == "unwritable") limit.emplace(16);
    const LedgerSyncOutcome r = run();
    limit.reset();
    ASSERT_TRUE(r) << r.error();  // the run goes on either way
    // In all three cases the live configuration gets the id, whatever happened to the file.
    EXPECT_TRUE(live().cloud.hub_row_id.has_value());
    const auto warnings = log.lines_with("warning ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(c.warning));
    if (c.file_is_live) {
      ASSERT_TRUE(on_disk());
      EXPECT_EQ(*on_disk(), live());  // the live configuration, never a fresh one
    } else {
      EXPECT_EQ(read_text(file), before);
    }
  }
}

TEST_F(Ledger, QueryValuesCannotCutAFilter) {
  // Holds characters that have a meaning in a URL. Sent raw, the "#" would end the query and leave
  // the filter id=eq.a, which matches the other hub's row added below.
  const std::string hub = "a#&=+ b";
  const std::string enc = "a%23%26%3D%2B%20b";
  base::HubConfig c = live();
  c.cloud.hub_row_id = hub;
  c.printers.clear();
  c.scales.clear();
  set_config(c);
  fake_.put_rows("lumaroks", json::array({{{"id", hub}}, {{"id", "a"}, {"name", "other hub"}}}));
  // The same trap for devices: "d#&=+" cut at the "#" becomes "d", the id of a row that belongs to
  // the other hub.
  fake_.put_rows(
      "devices",
      json::array({{{"id", "d#&=+"}, {"name", "Old"}, {"hub_id", hub}, {"device_type", "printer"}},
                   {{"id", "d"}, {"name", "Other"}, {"hub_id", "a"}, {"device_type", "printer"}}}));
  const LedgerSyncOutcome r = run();
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> targets;
  for (const Sent& s : sent()) targets.push_back(s.method + " " + s.target);
  const std::vector<std::string> expected = {
      "PATCH /rest/v1/lumaroks?id=eq." + enc,
      "GET " + devices_fetch(enc),
      "DELETE /rest/v1/devices?id=eq.d%23%26%3D%2B",
  };
  EXPECT_EQ(targets, expected);
  // Decoding the query gives back the original id, so the encoding was applied exactly once.
  EXPECT_EQ(fake_.requests()[0].query("id"), "eq." + hub);
  const json left = fake_.rows("devices");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "d");  // the other hub's row is untouched
  EXPECT_EQ(fake_.rows("lumaroks")[1].value("name", ""), "other hub");

  // Clears the log so that the last-seen stamp, whose filter carries the same id, can be checked
  // as the single request.
  fake_.clear_requests();
  runtime_.block_on(touch_devices_last_seen(r->client, hub, clock_));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], (Sent{"PATCH", "/rest/v1/devices?hub_id=eq." + enc,
                             body(R"({"last_seen_at":"$"})", {now()})}));
}

TEST_F(Ledger, TheLastSeenStampSendsNothingWithoutAnIdAndOnlyWarnsOnFailure) {
  const CloudClient client = new_ledger_client(env(fake_), context());
  // With an empty hub id there is no row to filter on, so the call returns without a request or a
  // log line.
  runtime_.block_on(touch_devices_last_seen(client, "", clock_));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(log_.lines().empty());

  CloudContext ctx = context();
  // A port that refuses connections makes the request fail in transport. The call still returns
  // normally, and the failure shows up as a single warning.
  ctx.supabase_url = "https://127.0.0.1:" + std::to_string(testing::refused_port());
  runtime_.block_on(touch_devices_last_seen(new_ledger_client(env(fake_), ctx), "h", clock_));
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("warning " + fill(kTouchLastSeenFailed, {"HTTP 请求失败: "})));
}

TEST_F(Ledger, PeersThatFailVerificationGetNoRequest) {
  // The first peer's certificate names another host and no IP address; the second peer's is signed
  // by a different CA.
  for (const testing::FakeCloudOptions& options :
       {testing::FakeCloudOptions{.leaf_dns = {"other.example"}, .leaf_ips = {}},
        testing::FakeCloudOptions{.leaf_from_other_ca = true}}) {
    FakeCloud bad(options);
    base::HubConfig c = live();
    c.cloud.supabase_url = bad.base_url();
    set_config(c);
    const LedgerSyncOutcome r = run();  // trusts fake_'s CA only
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("HTTP 请求失败: "));
    // Requests carry the API key in a header, so the connection has to fail before one is sent.
    EXPECT_TRUE(bad.requests().empty());
  }
}

TEST(LedgerAbandon, AnAbandonedRunStopsItsTransfer) {
  testing::TempHome home;
  FakeCloud fake;
  fake.create_table("lumaroks");
  fake.create_table("devices");
  // Longer than both timeouts below, so this reply cannot arrive in time to free the thread by
  // itself.
  fake.script({.method = "POST", .target_prefix = "/rest/v1/lumaroks", .delay = 60s});
  // A single thread makes a transfer that was left running visible: the second run could not start
  // its own.
  boost::asio::thread_pool pool(1);
  {
    rt::Runtime runtime(1, pool);
    base::HubConfig c;
    c.hub.token_hash = "h";
    c.cloud.enabled = true;
    c.cloud.supabase_url = fake.base_url();
    c.cloud.supabase_anon_key = base::Secret("k");
    c.cloud.organization_id = "org-1";
    base::ConfigStore store(c, pool);
    const std::string pem = fake.ca_pem();
    // Real time here, since the timeouts below are meant to pass by themselves.
    LedgerEnv env{store, pool, &rt::system_clock(),
                  [pem] { return platform::http::Client::create_trusting_only(pem); }};
    const CloudContext ctx = *cloud_context_of(c);
    // The outer result is empty when the 300 ms run out; the sync's own outcome would be inside
    // it.
    auto limited = runtime.block_on(rt::with_timeout(sync_device_ledger(env, ctx), 300ms));
    EXPECT_FALSE(limited);
    // The pool's only thread is free again only when the first transfer was aborted.
    fake.script({.method = "POST",
                 .target_prefix = "/rest/v1/lumaroks",
                 .status = 201,
                 .body = R"([{"id":"h1"}])"});
    auto next = runtime.block_on(rt::with_timeout(sync_device_ledger(env, ctx), 30s));
    // Checks the two layers in turn: first that the second run ended within its 30 s, then that it
    // succeeded.
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next) << next->error();
    runtime.stop();
  }
  pool.join();
}

TEST_F(Ledger, TheFallbackRebuildsTheMappingWithoutWriting) {
  base::HubConfig c = live();
  c.cloud.hub_row_id = "hub-9";
  // One name per situation: a plain match, a name differing in case, a row of type "scale", a
  // numeric id and a repeated name.
  c.printers = {printer("Label"), printer("label"), printer("Dup"), printer("Numeric"),
                printer("Label")};
  set_config(c);
  fake_.script({.method = "GET",
                .target_prefix = "/rest/v1/devices?hub_id=eq.hub-9&select=id,name",
                .body = test::fetched_fixture().dump()});
  const FallbackMapping found = runtime_.block_on(load_fallback_mapping(env(fake_), context()));
  // Type plays no part, so "Dup" maps to a scale's row. "Numeric" is dropped: the first row of
  // that name has the number 7 as its id, and r-numeric-cam further down is not used in its place.
  // The repeated "Label" is listed twice.
  const DeviceMapping want = {{"r-label", "Label"},
                              {"r-case", "label"},
                              {"r-scale-as-printer", "Dup"},
                              {"r-label", "Label"}};
  EXPECT_EQ(found.mapping, want);
  EXPECT_EQ(found.hub_row_id, "hub-9");
  // The hub row id is already configured, so no lookup by name precedes the device read.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"info " + fill(kFallbackRecovered, {"4"})});
}

TEST_F(Ledger, TheFallbackLooksTheHubRowUpByASafeName) {
  struct Case {
    std::string name;
    std::string machine;
    std::optional<std::string> lookup_reply;   // none: no lookup expected
    std::optional<std::string> devices_reply;  // none: no device read expected
    std::string hub_row_id;
    std::string line;
  };
  const std::string unknown = "warning " + std::string(kFallbackHubRowUnknown);
  // Letters, digits, "-", "." and "_" in the machine name still lead to a lookup, while a blank or
  // a non-ASCII character stops it before any request. A lookup that yields no usable string id
  // ends the same way, with an empty id and the same warning.
  const std::vector<Case> cases = {
      {"two rows: the first", "st-1", R"([{"id":"h1"},{"id":"h2"}])", "[]", "h1",
       "info " + fill(kFallbackRecovered, {"0"})},
      {"numeric id", "st-1", R"([{"id":3}])", std::nullopt, "", unknown},
      {"no row", "st.1_x", "[]", std::nullopt, "", unknown},
      {"a blank in the name", "my pc", std::nullopt, std::nullopt, "", unknown},
      {"a non-ASCII name", "站点", std::nullopt, std::nullopt, "", unknown},
      {"device read fails", "st-1", R"([{"id":"h1"}])", "", "h1",
       "warning " + fill(kFallbackRowsFailed, {"Supabase 500 Internal Server Error: x"})},
  };
  base::HubConfig c = live();
  // The "&" must arrive as %26, or it would start a new query parameter and shorten the
  // organization filter to "org".
  c.cloud.organization_id = "org&1";
  set_config(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.clear_requests();
    home_.env().set("COMPUTERNAME", k.machine);
    // Built after the machine name has changed, because the hub name in it derives from that name.
    const CloudContext ctx = context();
    if (k.lookup_reply)
      fake_.script({.target_prefix = "/rest/v1/lumaroks", .body = *k.lookup_reply});
    if (k.devices_reply) {
      FakeAnswer a{.target_prefix = "/rest/v1/devices", .body = *k.devices_reply};
      // An empty reply in the table stands for a failed read, so it is scripted as a 500 whose
      // body the expected warning quotes.
      if (k.devices_reply->empty()) {
        a.status = 500;
        a.body = "x";
      }
      fake_.script(a);
    }
    LogCapture log(kCloudLogTarget);
    const FallbackMapping found = runtime_.block_on(load_fallback_mapping(env(fake_), ctx));
    EXPECT_TRUE(found.mapping.empty());
    EXPECT_EQ(found.hub_row_id, k.hub_row_id);
    EXPECT_EQ(log.lines(), std::vector<std::string>{k.line});
    const auto reqs = fake_.requests();
    // One request for each reply the case provides, so a case without replies must send nothing.
    ASSERT_EQ(reqs.size(), (k.lookup_reply ? 1u : 0u) + (k.devices_reply ? 1u : 0u));
    if (k.lookup_reply) {
      EXPECT_EQ(reqs[0].target, "/rest/v1/lumaroks?organization_id=eq.org%261&name=eq." +
                                    ctx.hub_name + "&select=id");
    }
    if (k.devices_reply) {
      EXPECT_EQ(reqs.back().target, "/rest/v1/devices?hub_id=eq.h1&select=id,name");
    }
  }
  EXPECT_EQ(live().cloud.hub_row_id, std::nullopt);  // a found id is not kept
}

TEST_F(Ledger, TheWesClaimSwitch) {
  // "1" and "true" in any letter case switch the claim on. The value is not trimmed, so " true"
  // stays off, as does an unset variable.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},    {"true", true}, {"TRUE", true}, {"TrUe", true}, {" true", false},
      {"yes", false}, {"on", false},  {"0", false},   {"", false},    {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    if (value) {
      home_.env().set("LUMAROK_WES_CLAIM_ENABLED", *value);
    } else {
      home_.env().unset("LUMAROK_WES_CLAIM_ENABLED");
    }
    EXPECT_EQ(wes_claim_enabled(), on) << value.value_or("(unset)");
  }
}

// Cycles start one period after the previous one ended; the claim-off notice comes once.
TEST_F(Ledger, TheFallbackLoopWaitsAPeriodAndServesTheWesStep) {
  base::HubConfig c = live();
  c.cloud.hub_row_id = "hub-9";
  set_config(c);
  fake_.put_rows("devices", json{{"id", "d1"}, {"name", "Label"}, {"hub_id", "hub-9"}});
  rt::Task loop = rt::spawn(runtime_.executor(), run_ledger_fallback_loop(env(fake_), 15s));
  // The loop begins with a sleep, not with a cycle, so its first wait has to be registered before
  // the clock moves.
  clock_.wait_for_sleepers(1);
  // One second short of the 15 s period: nothing may have been sent yet.
  clock_.advance(14s);
  EXPECT_TRUE(fake_.requests().empty());
  for (int cycle = 1; cycle <= 2; ++cycle) {
    clock_.advance(1s);
    ASSERT_TRUE(fake_.wait_for_requests(cycle));
    // The next sleep starts when the cycle has ended. Without this wait the following 14 s could
    // pass before that sleep exists, and the next cycle would come later than the test expects.
    clock_.wait_for_sleepers(1);
    clock_.advance(14s);
  }
  // After the second cycle the clock has again moved 14 s, still one second short of a third.
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(log_.count(kWesClaimOffNotice), 1u);
  EXPECT_EQ(log_.count(fill(kFallbackRecovered, {"1"})), 2u);
  // The loop has no end of its own, so it is stopped before the fixture's members are destroyed.
  loop.abort();
}

}  // namespace
}  // namespace hub::cloud
