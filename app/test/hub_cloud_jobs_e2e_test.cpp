// The real ternvale-hub, bound to the fake cloud through its system CA store: its Realtime
// subscription, heartbeats and polling fallback, and the cloud print jobs it takes from them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/test/running_hub.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/platform/base64.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_printer.hpp"
#include "testing/fake_realtime.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/test_pdf.hpp"
#include "testing/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::eventually;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;

// Also the text stop() looks for in the hub's log, so it must be a string that would not turn up
// there by chance.
constexpr std::string_view kAnonKey = "e2e-anon-key-7d21";

// The arguments of one device.register call. The device_id carries the route, "net:" with host and
// port or "spooler:" with a queue name; kind is "label" or "document".
struct Printer {
  std::string device_id;
  std::string name;
  std::string kind;
};

// Runs the real hub between a fake cloud and a WebSocket client. A test calls start_bound, puts
// job rows into the fake's tables, notifies or cuts the Realtime session, then reads the outcome
// from the rows, the recorded requests and the printer. It ends with stop(), which checks the exit
// and the log.
class HubCloudJobs : public ::testing::Test {
 protected:
  HubCloudJobs() {
    fake_.create_table("lumaroks");
    fake_.create_table("devices");
    fake_.create_table("print_jobs");
    fake_.require_api_key(std::string(kAnonKey));
  }

  // Starts, pairs, registers `printers`, binds, and waits for the subscription (a system CA
  // store must be available).
  ::testing::AssertionResult start_bound(
      const std::vector<Printer>& printers,
      std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto pem = hub_.home.root() / "store.pem";
    if (!hub::testing::write_system_bundle_with(pem, fake_.ca_pem())) {
      return ::testing::AssertionFailure() << "no CA store";
    }
    // Must be set before start(): the hub reaches the fake cloud over TLS and accepts its
    // certificate only through this bundle, the system's roots plus the fake's CA.
    hub_.trusted_ca_pem = pem;
    hub_.extra_env = std::move(env);
    hub_.extra_env.emplace_back("COMPUTERNAME", "station");
    if (auto started = hub_.start(); !started) return started;
    auto c = hub::testing::SimpleWsClient::connect(hub_.port, 10s);
    if (!c) return ::testing::AssertionFailure() << c.error();
    client_.emplace(std::move(*c));
    token_ = hub_.pair(*client_);
    for (const Printer& p : printers) {
      const json r =
          call("device.register", {{"device_id", p.device_id}, {"name", p.name}, {"kind", p.kind}});
      if (!r.value("ok", false)) return ::testing::AssertionFailure() << r.dump();
    }
    const json bound = call("hub.cloud_bind", {{"supabase_url", fake_.base_url()},
                                               {"supabase_anon_key", kAnonKey},
                                               {"organization_id", "org-1"}});
    if (!bound.value("ok", false)) return ::testing::AssertionFailure() << bound.dump();
    // Once this line is logged a test may send notifications at once; the tests also read the
    // hub's device rows right after this without waiting again.
    if (!log_has(std::string(hub::cloud::kRealtimeSubscribed))) {
      return ::testing::AssertionFailure() << read_all(hub_.log_path);
    }
    return ::testing::AssertionSuccess();
  }

  // Needs client_ connected and token_ filled by pair(). Each request takes a fresh id, starting
  // at "1".
  json call(const std::string& action, const json& params) {
    return hub::app::test::call_action(*client_, std::to_string(++next_id_), action, token_,
                                       params);
  }
  // Searches the whole log on each try, so a line written before the call counts too; it cannot
  // tell a second occurrence from the first.
  bool log_has(const std::string& text) {
    return eventually([&] { return read_all(hub_.log_path).find(text) != std::string::npos; });
  }
  std::string device_row(const std::string& name) {
    for (const auto& row : fake_.rows("devices")) {
      if (row.value("name", "") == name) return row.value("id", "");
    }
    return {};
  }
  std::string hub_row() { return fake_.rows("lumaroks").at(0).value("id", ""); }
  std::vector<hub::testing::FakeRequest> requests_to(const std::string& target) {
    std::vector<hub::testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      // The target must match to the end, query included: "?id=eq.x" does not take in
      // "?id=eq.x&...", the form a claim has.
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  json job(const std::string& id) {
    for (const auto& row : fake_.rows("print_jobs")) {
      if (row.value("id", "") == id) return row;
    }
    // A null value, on which value() throws; put the row into the table before polling its status.
    return {};
  }
  // The write-backs of job `id`: its PATCHes other than the claim.
  std::vector<std::string> written_back(const std::string& id) {
    std::vector<std::string> out;
    // The list is empty until the hub has written, so tests wait for the job's new status before
    // they call back() on it.
    for (auto& r : requests_to("/rest/v1/print_jobs?id=eq." + id)) out.push_back(r.body);
    return out;
  }
  void stop() {
    auto status = hub_.runtime.block_on(hub_.process->stop(10s));
    EXPECT_EQ(status.to_text(), "exit code: 0") << hub_.process->stderr_tail();
    // Read after the process has ended, so the log is complete; the cloud key must not appear in
    // it.
    EXPECT_EQ(read_all(hub_.log_path).find(kAnonKey), std::string::npos);
  }

  hub::testing::FakeCloud fake_;
  // Built on fake_, so it is declared after it. Members are destroyed in reverse order: the client
  // and the hub go before the two fakes they talk to.
  hub::testing::FakeRealtime realtime_{fake_};
  RunningHub hub_;
  std::optional<hub::testing::SimpleWsClient> client_;
  std::string token_;
  int next_id_ = 0;
};

TEST_F(HubCloudJobs, SubscribesBeatsAndPollsAfterTheSessionCloses) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(start_bound({{"net:127.0.0.1:9100", "Label 1", "label"}}));
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  const auto texts = realtime_.texts();
  EXPECT_EQ(texts[0], hub::cloud::realtime_join_frame("org-1"));
  EXPECT_EQ(texts[1], hub::cloud::realtime_heartbeat_frame(3));
  // The ledger has just created the hub row; its heartbeat goes to that new row.
  const std::string beat = "/rest/v1/lumaroks?id=eq." + hub_row();
  ASSERT_TRUE(eventually([&] { return requests_to(beat).size() == 1; }));
  EXPECT_EQ(requests_to(beat)[0].method, "PATCH");
  EXPECT_TRUE(json::parse(requests_to(beat)[0].body).contains("last_heartbeat_at"));

  realtime_.send_close();
  const std::string polling =
      fmt::format(fmt::runtime(hub::cloud::kChannelToPolling), hub::cloud::kRealtimeClosed);
  ASSERT_TRUE(log_has(polling)) << read_all(hub_.log_path);
  // Taken after the hub has logged the switch, so the time measured below starts with the polling
  // and not with the close frame.
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(realtime_.wait_for_session_end());
  // Pass 10 of the polling, about 30 s on, beats again.
  const auto end = closed + 50s;
  while (requests_to(beat).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(requests_to(beat).size(), 2u) << read_all(hub_.log_path);
  const auto after = std::chrono::steady_clock::now() - closed;
  // Around the expected 30 s. A beat on each pass would come far too early for the lower bound.
  EXPECT_GE(after, 26s);
  EXPECT_LE(after, 40s);
  // Still a single connection: the hub has not gone back to Realtime while it polled.
  EXPECT_EQ(realtime_.targets().size(), 1u);
  stop();
}

TEST_F(HubCloudJobs, NotifiedRowsPrintOrFailAndAClaimedRowIsLeftAlone) {
  hub::testing::FakePrinter printer;
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(start_bound({{"net:" + printer.address(), "Label 1", "label"},
                           {"spooler:office", "Office A4", "document"}}));
  const std::string label = device_row("Label 1");
  const std::string office = device_row("Office A4");
  ASSERT_FALSE(label.empty());
  ASSERT_FALSE(office.empty());
  const std::string zpl = "^XA^FO20,20^FDcloud^FS^XZ";
  const json rows = {
      {{"id", "job-label"}, {"device_id", label}, {"status", "queued"}, {"zpl_content", zpl}},
      {{"id", "job-office"}, {"device_id", office}, {"status", "queued"}, {"zpl_content", zpl}},
      {{"id", "job-taken"}, {"device_id", label}, {"status", "printing"}, {"zpl_content", zpl}},
  };
  // The rows go in before their notifications, because the hub claims a job by a PATCH that has to
  // match a row in the table.
  fake_.put_rows("print_jobs", rows);
  for (const auto& row : rows) realtime_.notify_insert(row);

  ASSERT_TRUE(eventually([&] { return job("job-label").value("status", "") == "done"; }))
      << read_all(hub_.log_path);
  // The row's status and the printer's bytes arrive separately, so wait for the full length before
  // comparing.
  printer.wait_received(zpl.size());
  std::string printed;
  for (const auto& r : printer.received()) printed += r;
  EXPECT_EQ(printed, zpl);
  EXPECT_EQ(written_back("job-label").back(), R"({"status":"done"})");

  ASSERT_TRUE(eventually([&] { return job("job-office").value("status", "") == "failed"; }));
  const json failed = {
      {"status", "failed"},
      {"error", fmt::format(fmt::runtime(hub::cloud::kLabelOnDocumentPrinterText), "Office A4")}};
  // The bodies are compared as text. nlohmann::json sorts its keys, so dump() puts "error" before
  // "status" whatever the order written above.
  EXPECT_EQ(written_back("job-office").back(), failed.dump());

  // The row someone else claimed: its claim matches nothing, and nothing more is sent for it.
  const std::string claim = "/rest/v1/print_jobs?id=eq.job-taken&";
  // Wait for the claim first: the checks for no write-back would pass trivially if the hub had not
  // yet looked at this row.
  ASSERT_TRUE(eventually([&] {
    for (auto& r : fake_.requests()) {
      if (r.target.starts_with(claim)) return true;
    }
    return false;
  }));
  EXPECT_EQ(written_back("job-taken").size(), 0u);
  EXPECT_EQ(job("job-taken"), rows[2]);
  // One delivery in all: neither the office job nor the taken one reached the label printer.
  EXPECT_EQ(printer.received().size(), 1u);
  stop();
}

// The connection ends halfway through a notification's frame: the row comes in by the pull
// and prints once, and the rows after it come in by the polling that follows.
TEST_F(HubCloudJobs, ARowWhoseNotificationIsCutMidFramePrintsOnce) {
  hub::testing::FakePrinter printer;
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(start_bound({{"net:" + printer.address(), "Label 1", "label"}}));
  const std::string label = device_row("Label 1");
  int rows_made = 0;
  const auto row = [&](const std::string& id) {
    return json{{"id", id},
                {"device_id", label},
                {"organization_id", "org-1"},
                {"created_at", "2026-01-01T00:00:0" + std::to_string(++rows_made) + ".000Z"},
                {"status", "queued"},
                {"zpl_content", "^XA^FD" + id + "^FS^XZ"}};
  };
  const json cut = row("job-cut");
  fake_.put_rows("print_jobs", json::array({cut}));
  const std::string frame = hub::testing::FakeRealtime::notification_frame(cut);
  // Half the frame never makes a whole message, so the row cannot come from the notification; it
  // is already in the table for the pull to find.
  realtime_.drop_inside_frame(frame, frame.size() / 2);
  ASSERT_TRUE(eventually([&] { return job("job-cut").value("status", "") == "done"; }))
      << read_all(hub_.log_path);

  // The channel polls from now on: the next row needs no notification either.
  const json next = row("job-next");
  fake_.put_rows("print_jobs", json::array({next}));
  ASSERT_TRUE(eventually([&] { return job("job-next").value("status", "") == "done"; }))
      << read_all(hub_.log_path);
  const std::string both = "^XA^FDjob-cut^FS^XZ^XA^FDjob-next^FS^XZ";
  printer.wait_received(both.size());
  std::string printed;
  for (const auto& r : printer.received()) printed += r;
  EXPECT_EQ(printed, both);
  // Exactly one write-back: together with the printed text this shows that the pull and the broken
  // notification did not both run the job.
  EXPECT_EQ(written_back("job-cut"), std::vector<std::string>{R"({"status":"done"})"});
  stop();
}

TEST_F(HubCloudJobs, ANotifiedDocumentRowPrintsAtItsCupsQueue) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  if (!hub::testing::PrivateCupsd::installed()) GTEST_SKIP() << "cupsd is not installed";
  // cupsd and runtime_dir are locals and go before the fixture's hub_; stop() at the end lets the
  // hub finish while both still exist.
  hub::testing::PrivateCupsd cupsd;
  cupsd.add_queue("office");
  hub::testing::TempDir runtime_dir;
  ASSERT_TRUE(start_bound(
      {{"spooler:office", "Office A4", "document"}},
      {{"CUPS_SERVER", cupsd.server()}, {"XDG_RUNTIME_DIR", runtime_dir.path().string()}}));
  const json row = {{"id", "job-doc"},
                    {"device_id", device_row("Office A4")},
                    {"status", "queued"},
                    {"job_kind", "document"},
                    {"document_content",
                     hub::platform::base64_encode(hub::testing::make_pdf(2, 595.276, 841.89))},
                    {"copies", 2}};
  fake_.put_rows("print_jobs", json::array({row}));
  realtime_.notify_insert(row);

  ASSERT_TRUE(eventually([&] { return job("job-doc").value("status", "") == "done"; }))
      << read_all(hub_.log_path);
  EXPECT_EQ(written_back("job-doc").back(), R"({"status":"done"})");
  const auto jobs = cupsd.wait_jobs_done("office");
  // Two copies are one CUPS job with copies set to 2, not two jobs.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].copies, 2);
  EXPECT_EQ(jobs[0].state, "completed");
  stop();
}

}  // namespace
