/*
 * Follows diagnostics from the hub to the cloud API, first in pieces and then as whole cycles
 * against a fake server. The configuration yields an upload target, the target yields headers and
 * a JSON body, and the receipt decides which events and rollup rows leave the disk. A second
 * exchange polls for bundle requests, which are answered with a redacted log excerpt or a decline.
 * The cycle tests share a process-wide reporting switch, which the fixture resets before and after
 * each of them.
 */
#include "core/diag/diag_upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/version.hpp"
#include "core/diag/bundle_poll.hpp"
#include "core/diag/diag_files.hpp"
#include "core/diag/diag_state.hpp"
#include "core/diag/event_queue.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_diag_api.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::diag {
namespace {

namespace fs = std::filesystem;

// Builds an expected request; the note and the time stay absent unless given, which differs from
// an empty text.
DiagBundleRequest req(std::string id, std::uint32_t hours,
                      std::optional<std::string> note = std::nullopt,
                      std::optional<std::string> at = std::nullopt) {
  return {std::move(id), hours, std::move(note), std::move(at)};
}

using nlohmann::json;

// Fills in what a target needs and nothing more, so a test can take away one part and see the
// refusal that follows from it.
base::HubConfig bound_config(const std::string& api_base) {
  base::HubConfig c;
  c.hub.hub_id = "local-hub";
  c.cloud.enabled = true;
  c.cloud.api_base = api_base;
  c.cloud.supabase_anon_key = base::Secret("anon");
  c.cloud.organization_id = "org";
  return c;
}

TEST(DiagUploadTarget, FromTheBinding) {
  // The trailing slash must go from the base address, and the brand comes out although the
  // configuration here never sets it.
  base::HubConfig c = bound_config("http://127.0.0.1:9/");
  auto t = diag_upload_target_of(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->api_base, "http://127.0.0.1:9");
  EXPECT_EQ(t->brand, "ternvale");
  // Starts from a fresh valid configuration for each edit, so one refusal cannot hide another.
  const auto refused = [](auto edit) {
    base::HubConfig x = bound_config("http://127.0.0.1:9");
    edit(x);
    return !diag_upload_target_of(x).has_value();
  };
  EXPECT_TRUE(refused([](base::HubConfig& x) { x.cloud.enabled = false; }));
  EXPECT_TRUE(refused([](base::HubConfig& x) { x.cloud.api_base.reset(); }));
  EXPECT_TRUE(refused([](base::HubConfig& x) { x.cloud.api_base = "http://evil.example"; }));
  EXPECT_TRUE(refused([](base::HubConfig& x) { x.cloud.supabase_anon_key = base::Secret(); }));
  EXPECT_TRUE(refused([](base::HubConfig& x) { x.cloud.organization_id.clear(); }));
}

TEST(DiagRequestHeaders, HubIdAndRefusedValues) {
  // The last field is the row id. While it is empty, the x-hub-id header falls back to the local
  // id.
  DiagUploadTarget t{"http://x", base::Secret("k"), "org", "local", "b", ""};
  auto h = diag_request_headers(t);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (platform::http::Headers{{"Authorization", "Bearer k"},
                                         {"Content-Type", "application/json"},
                                         {"x-hub-id", "local"}}));
  // A row id takes precedence over the local id. The header is added last, which is why back()
  // finds it.
  t.hub_row_id = "row";
  EXPECT_EQ(diag_request_headers(t)->back().value, "row");
  // A hub id a header cannot carry leaves only x-hub-id out; a key the same way refuses all.
  for (const char* id : {"row\r\nX-Evil: 1", "r\x7f", "\x01"}) {
    t.hub_row_id = id;
    auto without = diag_request_headers(t);
    ASSERT_TRUE(without) << id;
    EXPECT_EQ(*without, (platform::http::Headers{{"Authorization", "Bearer k"},
                                                 {"Content-Type", "application/json"}}));
  }
  // A tab is a control character too, but header values may contain it, so the header stays.
  t.hub_row_id = "row\tx";
  EXPECT_EQ(diag_request_headers(t)->back().value, "row\tx");
  t.hub_row_id = "row";
  t.anon_key = base::Secret("k\n");
  EXPECT_FALSE(diag_request_headers(t));
}

// Absent optional members are left out instead of being written as null, as the second event
// shows. An empty row id is left out of the body in the same way and appears once it is set.
TEST(DiagUploadPayload, SortedKeysAndOptionalMembers) {
  DiagUploadTarget t{"http://x", base::Secret("k"), "org", "local", "acme", ""};
  StoredDiagEvent e{
      5,   "2026-03-01T08:15:30.123Z",        "error",  "print", "PRINT_FAILED", "m", "usb:1",
      "j", PrinterSnapshot{"P", "ZD", "usb"}, "0.1.14", "acme",  "linux"};
  StoredDiagEvent bare{6,      "t",          "warning",    "ws",         std::nullopt,
                       "m2",   std::nullopt, std::nullopt, std::nullopt, "0.1.14",
                       "acme", "linux"};
  const json body = build_diag_upload_payload(t, {e, bare}, {{"2026-02-28", "usb:1", 3, 1}});
  // Compact output without ASCII escaping. The json object keeps its keys sorted, so the text can
  // be compared exactly.
  const std::string text = body.dump(-1, ' ', false);
  EXPECT_EQ(text,
            R"({"brand":"acme","events":[{"brand":"acme","deviceKey":"usb:1","deviceSeq":5,)"
            R"("errorCode":"PRINT_FAILED","hub_version":"0.1.14","jobId":"j","level":"error",)"
            R"("message":"m","occurredAt":"2026-03-01T08:15:30.123Z","os":"linux",)"
            R"("printer":{"connection":"usb","model":"ZD","name":"P"},"step":"print"},)"
            R"({"brand":"acme","deviceSeq":6,"hub_version":"0.1.14","level":"warning",)"
            R"("message":"m2","occurredAt":"t","os":"linux","step":"ws"}],)"
            R"("hub_local_id":"local","hub_version":")" +
                std::string(base::kHubVersion) +
                R"(","organization_id":"org","os":"linux","rollups":[{"date":"2026-02-28",)"
                R"("device_id":"usb:1","failed":1,"kind":"daily_rollup","ok":3}]})");
  t.hub_row_id = "row";
  EXPECT_EQ(build_diag_upload_payload(t, {}, {})["hub_row_id"], "row");
}

// Sequence numbers must be non-negative JSON integers. The value 1e2 equals 100 but parses as a
// floating-point number, so of the five entries just the bare 8 counts.
TEST(DiagReceipt, SequenceNumbersAndRollupKeys) {
  const json r = json::parse(R"({"acked_seqs":[-1,3.5,"8",8,1e2],"rejected_seqs":"x",
      "acked_rollups":[{"date":"d1","deviceKey":"k1"},{"date":"d2"},
                       {"date":"d3","device_key":null,"deviceKey":"k3"},{"date":4},7]})");
  EXPECT_EQ(receipt_seqs(r, "acked_seqs"), (std::vector<std::uint64_t>{8}));
  // A member that is not an array gives no value at all, which the caller can tell apart from an
  // empty list.
  EXPECT_FALSE(receipt_seqs(r, "rejected_seqs"));
  EXPECT_FALSE(receipt_seqs(json(), "acked_seqs"));
  // A missing device key reads as empty. A null device_key still hides the deviceKey beside it, so
  // "k3" is not used; entries without a text date are skipped.
  EXPECT_EQ(receipt_rollup_keys(r, "acked_rollups"),
            (std::vector<RollupKey>{{"d1", "k1"}, {"d2", ""}, {"d3", ""}}));
}

TEST(DiagBundleRequests, ReplyShapes) {
  struct Case {
    const char* reply;
    std::vector<DiagBundleRequest> requests;
  };
  // The list may be the reply itself or stand under "requests" or "bundle_requests", and the first
  // that is an array wins. Hours that are fractional or negative become 24, zero stays zero, and
  // 4294967298 keeps its low 32 bits, which is 2. A member of the wrong type hides its alternative
  // spelling: an id of 5 drops the entry despite its request_id. Repeated ids are kept.
  const Case cases[] = {
      {"[]", {}},
      {R"({"other":[{"id":"a"}]})", {}},
      {R"({"requests":[{"id":"a"}],"bundle_requests":[{"id":"b"}]})", {req("a", 24)}},
      {R"({"requests":"x","bundle_requests":[{"id":"b"}]})", {req("b", 24)}},
      {R"([{"request_id":"r"},{"id":5,"request_id":"s"},3,{"id":"h","hours":12.5},)"
       R"({"id":"n","hours":-3},{"id":"z","hours":0},{"id":"w","hours":4294967298}])",
       {req("r", 24), req("h", 24), req("n", 24), req("z", 0), req("w", 2)}},
      {R"([{"id":"q","note":"","requestedAt":"t1"},{"id":"p","requested_at":5,"requestedAt":"t"},)"
       R"({"id":"q","note":7}])",
       {req("q", 24, "", "t1"), req("p", 24), req("q", 24)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_diag_bundle_requests(json::parse(c.reply)), c.requests) << c.reply;
  }
}

class LogExcerpt : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_.path());
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  hub::testing::TempDir dir_;
};

// Of 3000 matching lines the newest 2000 remain, 1000 to 2999, still oldest first and with no line
// feed after the last.
TEST_F(LogExcerpt, NewestTwoThousandMarkedLines) {
  std::string log;
  for (int i = 0; i < 3000; ++i) log += "WARN line " + std::to_string(i) + "\n";
  write("hub.log", log);
  const std::string excerpt = read_diag_log_excerpt(dir_.path(), 48);
  const std::string head =
      "[diag segment: last 48h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n";
  ASSERT_TRUE(excerpt.starts_with(head));
  EXPECT_TRUE(excerpt.substr(head.size()).starts_with("WARN line 1000\n"));
  EXPECT_TRUE(excerpt.ends_with("WARN line 2999"));
}

// Higher suffixes are older and come first, and the missing hub.log.3 does not stop the walk.
// "diag" matches in any case but "error" does not match ERROR. The byte that is not UTF-8 costs
// hub.log.2 all its lines, the valid ERROR line included.
TEST_F(LogExcerpt, SelectionAndFileOrder) {
  write("hub.log.4", "old DIAG one\r\nplain\n");
  write("hub.log.2", "ERROR in two\n\xff\n");
  write("hub.log.1", "error lower\nDiAg mixed\n\n");
  write("hub.log", "last ERROR");
  EXPECT_EQ(read_diag_log_excerpt(dir_.path(), 24),
            "[diag segment: last 24h requested; extracted diag/ERROR/WARN lines, newest 2000 "
            "max]\nold DIAG one\nDiAg mixed\nlast ERROR");
  // With no directory to read, the excerpt is still the heading and its line feed.
  fs::remove_all(dir_.path());
  EXPECT_EQ(read_diag_log_excerpt(dir_.path(), 1),
            "[diag segment: last 1h requested; extracted diag/ERROR/WARN lines, newest 2000 "
            "max]\n");
}

TEST(BundleContent, RedactedPerLineAndCutAtACharacter) {
  EXPECT_EQ(bundle_content_text("a token=x\nb 123456"), "a token=***\nb ***");
  std::string big(kBundleTextMaxBytes - 1, 'a');
  // The character takes three bytes and starts on the last one allowed, so it is dropped whole
  // instead of being split. The marker is added after the cut and is not counted in the limit.
  big += "中";  // straddles the limit
  const std::string cut = bundle_content_text(big);
  EXPECT_EQ(cut, std::string(kBundleTextMaxBytes - 1, 'a') + "\n[truncated]");
  // In the raw string, backslash and n are two characters: the line feed appears as its JSON
  // escape.
  EXPECT_EQ(bundle_upload_body("r1", "x\ny"),
            R"({"bundle_upload":{"content_text":"x\ny","request_id":"r1"}})");
  EXPECT_EQ(bundle_decline_body("r1"), R"({"bundle_decline":{"request_id":"r1"}})");
}

// A full hub side against the fake's diagnostics routes, over TLS with the test CA or over
// plain http on 127.0.0.1.
class DiagUploadCycle : public ::testing::TestWithParam<bool> {
 protected:
  // The server's address is known once cloud_ is built, so the configuration starts empty and is
  // filled in here.
  DiagUploadCycle() {
    reset_diag_reporting_switch_for_tests();
    auto w = config_.write_blocking();
    *w = bound_config(cloud_.base_url());
  }
  ~DiagUploadCycle() override {
    // Pool jobs report to the runtime: they end first.
    runtime_.stop();
    pool_.join();
    // A test may leave reporting off, and the switch outlives the fixture.
    reset_diag_reporting_switch_for_tests();
  }

  fs::path home() const { return dir_.path() / ".ternvale-hub"; }
  // In a fresh home the events get the sequence numbers 1 to n, which the receipts below rely on.
  // A failed assertion here leaves this helper, not the calling test.
  void queue(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(append_diag_event(home(), base::diag_event_error("print", "E", "m"), "b"));
    }
  }
  std::expected<std::string, std::string> once() {
    return runtime_.block_on(upload_diag_once(link_));
  }

  // Declared before cloud_, whose options read it during construction.
  bool plain_ = GetParam();
  hub::testing::FakeCloud cloud_{hub::testing::FakeCloudOptions{.plain_http = plain_}};
  hub::testing::FakeDiagApi api_{cloud_};
  hub::testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  base::ConfigStore config_{base::HubConfig{}, pool_};
  rt::Runtime runtime_{1, pool_};
  DiagQueue queue_{home(), config_, pool_};
  // The factory captures copies of the certificate and the flag, so it does not reach back into
  // the fixture. The TLS client trusts the fake's own CA and no other.
  DiagLink link_{queue_,
                 [ca = cloud_.ca_pem(),
                  plain = plain_]() -> std::expected<platform::http::Client, std::string> {
                   platform::http::ClientOptions o;
                   o.time_limit = kDiagRequestTimeLimit;
                   if (plain) return platform::http::Client::create(o);
                   return platform::http::Client::create_trusting_only(ca, o);
                 }};
};

TEST_P(DiagUploadCycle, DrainsAHundredPerCycleWithRollupsOfFinishedDays) {
  queue(250);
  // Changes the loaded state instead of writing a new one, so that next_seq in the file survives.
  ASSERT_TRUE(save_diag_state(home(), [&] {
    DiagStateFile s = load_diag_state(home());
    s.daily = {{"2000-01-01", "usb:1", 2, 1}, {local_date_today(), "usb:1", 5, 0}};
    return s;
  }()));
  EXPECT_EQ(once(), "flushed 100 events, 1 rollups");
  EXPECT_EQ(once(), "flushed 100 events, 0 rollups");
  EXPECT_EQ(once(), "flushed 50 events, 0 rollups");
  // An empty queue sends nothing: four calls leave three uploads.
  EXPECT_EQ(once(), "empty");
  const auto uploads = api_.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0]["events"][0]["deviceSeq"], 1);
  EXPECT_EQ(uploads[1]["events"][0]["deviceSeq"], 101);
  // The row from 2000 is finished and goes out with the first batch; today's may still grow, so it
  // is held back.
  EXPECT_EQ(uploads[0]["rollups"].size(), 1u);
  EXPECT_EQ(load_diag_state(home()).daily.size(), 1u);  // today's row stays
  const auto req = cloud_.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer anon");
  EXPECT_EQ(req.header("x-hub-id"), "local-hub");
}

TEST_P(DiagUploadCycle, ReceiptFailuresKeepTheQueue) {
  struct Case {
    std::string receipt;
    std::string error;
  };
  // A receipt without a usable list and one whose lists are empty are different errors, yet both
  // keep the events for the next cycle.
  const Case cases[] = {
      {"<html>ok</html>", "诊断上报回执缺少 acked_seqs，事件队列保留下轮再试"},
      {R"({"acked_seqs":[],"rejected_seqs":[]})", "诊断上报回执未确认任何事件，队列保留下轮再试"},
      {R"({"acked_seqs":"1"})", "诊断上报回执缺少 acked_seqs，事件队列保留下轮再试"},
  };
  queue(2);
  for (const Case& c : cases) {
    cloud_.script({.method = "POST", .target_prefix = "/api/devices", .body = c.receipt});
    EXPECT_EQ(once(), std::unexpected(c.error)) << c.receipt;
  }
  cloud_.script({.method = "POST",
                 .target_prefix = "/api/devices",
                 .status = 500,
                 .body = std::string(1000, 'x')});
  // Of the 1000 bytes in the body, the error message carries the first 200 characters.
  EXPECT_EQ(once(),
            std::unexpected("诊断上报被拒 500 Internal Server Error: " + std::string(200, 'x')));
  // Bytes that are not UTF-8 are repaired before the cut, which counts characters.
  std::string wide = "\xff";
  for (int i = 0; i < 300; ++i) wide += "站";
  cloud_.script({.method = "POST", .target_prefix = "/api/devices", .status = 422, .body = wide});
  std::string cut = "诊断上报被拒 422 Unprocessable Content: \xef\xbf\xbd";
  // The repaired byte is one character, so 199 of the 300 that follow fill the limit of 200.
  for (int i = 0; i < 199; ++i) cut += "站";
  EXPECT_EQ(once(), std::unexpected(cut));
  // A body in the charset its Content-Type names reads as the server wrote it.
  cloud_.script({.method = "POST",
                 .target_prefix = "/api/devices",
                 .status = 400,
                 .body = "\x83\x47\x83\x89\x81\x5b",
                 .headers = {{"Content-Type", "text/plain; charset=Shift_JIS"}}});
  EXPECT_EQ(once(), std::unexpected(std::string("诊断上报被拒 400 Bad Request: エラー")));
  EXPECT_EQ(load_diag_queue(home()).size(), 2u);
  // Rejected events leave the queue as acknowledged ones do. Number 9 is not queued and adds
  // nothing, so the count is 2.
  cloud_.script({.method = "POST",
                 .target_prefix = "/api/devices",
                 .body = R"({"acked_seqs":[1],"rejected_seqs":[2,9]})"});
  EXPECT_EQ(once(), "flushed 2 events, 0 rollups");
}

TEST_P(DiagUploadCycle, OnlyFalseSwitchesReportingOff) {
  queue(2);
  for (const char* value : {R"("false")", "0", "null"}) {
    cloud_.script({.method = "POST",
                   .target_prefix = "/api/devices",
                   .body = std::string(R"({"acked_seqs":[],"reporting_enabled":)") + value + "}"});
    // The cycle still fails, but because of the empty list of acknowledged numbers; the switch has
    // to stay on for a value that is not the JSON boolean false.
    EXPECT_FALSE(once()) << value;
    EXPECT_FALSE(diag_reporting_switched_off()) << value;
  }
  hub::testing::LogCapture log("diag");
  cloud_.script({.method = "POST",
                 .target_prefix = "/api/devices",
                 .body = R"({"acked_seqs":[1,2],"reporting_enabled":false})"});
  // The switch takes precedence over the acknowledgements in the same receipt, so both events stay
  // queued.
  EXPECT_EQ(once(), "disabled");
  EXPECT_EQ(log.text(), "info 服务端已关闭诊断上报，本进程周期内停发（队列保留）\n");
  EXPECT_EQ(load_diag_queue(home()).size(), 2u);
  // From here on no request may arrive: the upload reports "empty" with two events still queued,
  // and the poll is silent as well.
  cloud_.clear_requests();
  EXPECT_EQ(once(), "empty");
  runtime_.block_on(poll_diag_bundle_requests(link_));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_P(DiagUploadCycle, AKeyWithControlCharactersSendsNothing) {
  queue(1);
  {
    // The block ends the write access before the cycle needs the configuration.
    auto w = config_.write_blocking();
    w->cloud.supabase_anon_key = base::Secret("a\nb");
  }
  // The headers cannot be built with this key, so the upload fails before anything is sent, and so
  // does the poll.
  auto r = once();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("诊断上报请求失败: ")) << r.error();
  runtime_.block_on(poll_diag_bundle_requests(link_));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_P(DiagUploadCycle, ARowIdWithControlCharactersOnlyLosesTheHeader) {
  queue(1);
  {
    auto w = config_.write_blocking();
    w->cloud.hub_row_id = "r\x7f";
  }
  EXPECT_EQ(once(), "flushed 1 events, 0 rollups");
  ASSERT_EQ(api_.uploads().size(), 1u);
  // In the JSON body the same id can be escaped, so it arrives there unchanged.
  EXPECT_EQ(api_.uploads()[0]["hub_row_id"], "r\x7f");
  api_.set_pending(json::parse(R"({"requests":[{"id":"b1","hours":2}]})"));
  runtime_.block_on(poll_diag_bundle_requests(link_));
  EXPECT_EQ(queue_.bundle_requests(), (std::vector<DiagBundleRequest>{req("b1", 2)}));
  EXPECT_TRUE(runtime_.block_on(respond_diag_bundle(link_, "b1", false)));
  EXPECT_EQ(api_.answers().size(), 1u);
  const auto requests = cloud_.requests();
  // One upload, one poll and one answer: the header is missing from all three while the key is
  // still sent.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_FALSE(r.header("x-hub-id")) << r.target;
    EXPECT_EQ(r.header("Authorization"), "Bearer anon");
  }
}

TEST_P(DiagUploadCycle, PollReplacesThePendingListAndAnswersGo) {
  // The poll puts the new list in place of the old one, so this entry must be gone afterwards.
  queue_.replace_bundle_requests({req("old", 1)});
  api_.set_pending(json::parse(R"({"requests":[{"id":"b1","hours":6},{"id":"b1"},{"id":"b2"}]})"));
  runtime_.block_on(poll_diag_bundle_requests(link_));
  EXPECT_EQ(queue_.bundle_requests(),
            (std::vector<DiagBundleRequest>{req("b1", 6), req("b1", 24), req("b2", 24)}));
  // A refused poll says nothing about pending requests, so the three already known are kept.
  cloud_.script({.method = "GET", .target_prefix = "/api/devices", .status = 401});
  runtime_.block_on(poll_diag_bundle_requests(link_));
  EXPECT_EQ(queue_.bundle_requests().size(), 3u);

  fs::create_directories(home());
  std::ofstream(home() / "hub.log") << "ERROR token=abc\n";
  // The first entry for the id sets the hours, here 6, and the answer removes both entries named
  // b1; with b2 declined the list is empty.
  EXPECT_TRUE(runtime_.block_on(respond_diag_bundle(link_, "b1", true)));
  EXPECT_TRUE(runtime_.block_on(respond_diag_bundle(link_, "b2", false)));
  EXPECT_TRUE(queue_.bundle_requests().empty());
  const auto answers = api_.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["bundle_upload"]["content_text"],
            "[diag segment: last 6h requested; extracted diag/ERROR/WARN lines, newest 2000 "
            "max]\nERROR token=***");
  EXPECT_EQ(answers[1], json::parse(R"({"bundle_decline":{"request_id":"b2"}})"));
  for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("x-hub-id"), "local-hub");

  // A successful reply that has no list counts as an empty one and clears what was pending, unlike
  // the refusal above.
  api_.set_pending(json::parse("{}"));
  runtime_.block_on(poll_diag_bundle_requests(link_));
  EXPECT_TRUE(queue_.bundle_requests().empty());
}

// The upload loop on a manual clock: a receipt or a bundle list of the wrong shape costs that
// pass at most, and the next pass still reaches the API.
TEST_P(DiagUploadCycle, TheLoopRunsOnAfterEveryWrongShape) {
  hub::testing::TaskFailures failures;
  hub::testing::LogCapture log("diag");
  rt::ManualClock clock;
  // A copy takes the manual clock, so the fixture's own link stays as it was.
  DiagLink link = link_;
  link.clock = &clock;
  // Counts polls by their method, since uploads and answers are sent with POST.
  auto polls = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests()) n += r.method == "GET";
    return n;
  };
  // One pass ends with the bundle poll, then the loop sleeps again.
  auto pass = [&] {
    // The count is taken before the clock moves, so a poll from an earlier pass cannot satisfy the
    // wait.
    const std::size_t before = polls();
    clock.advance(kDiagUploadInterval);
    return hub::testing::wait_until([&] { return polls() > before && clock.sleepers() == 1; });
  };
  rt::Task loop = rt::spawn(runtime_.executor(), run_diag_upload_loop(link));
  // The loop must be asleep before the clock first moves, or that step could pass without waking
  // it.
  ASSERT_TRUE(hub::testing::wait_until([&] { return clock.sleepers() == 1; }));
  const std::string path(kDiagEventsPath);
  // POST puts the wrong shape in the receipt, GET in the bundle list, so both halves of a pass are
  // covered.
  for (const char* method : {"POST", "GET"}) {
    for (const hub::testing::ReplyShape& shape : hub::testing::wrong_reply_shapes()) {
      SCOPED_TRACE(std::string(method) + " " + shape.name);
      queue(1);
      // Serves one reply; the pass after it reaches the fake API again.
      cloud_.script(
          {.method = method, .target_prefix = path, .body = shape.body, .headers = shape.headers});
      ASSERT_TRUE(pass());
      EXPECT_EQ(log.count("本轮异常结束"), 0u) << log.text();
      ASSERT_TRUE(pass()) << "no pass after the wrong shape";
      EXPECT_TRUE(load_diag_queue(home()).empty());  // the next pass delivered it
    }
  }
  EXPECT_FALSE(loop.is_finished());
  // The loop does not end by itself. It has to be finished before the test returns, because it
  // uses the clock declared above.
  loop.abort();
  EXPECT_TRUE(hub::testing::wait_until([&] { return loop.is_finished(); }));
  EXPECT_TRUE(failures.seen().empty());
}

// Runs each cycle test twice; the suffix in the test name tells which transport failed.
INSTANTIATE_TEST_SUITE_P(Transport, DiagUploadCycle, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Http" : "Tls"; });

}  // namespace
}  // namespace hub::diag
