// The real ternvale-hub killed with SIGKILL while it queues events: after a restart every event
// it had acknowledged is still queued (or was delivered), no number is given twice, and the
// queue files load line by line.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/test/running_hub.hpp"
#include "app/test/wes_station.hpp"
#include "core/diag/diag_files.hpp"
#include "core/wes/wes_channel.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/socket_util.hpp"
#include "testing/wait_until.hpp"
#include "testing/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::call_action;
using hub::app::test::eventually;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using hub::app::test::WesStation;
using nlohmann::json;

// The job ids of the log's lines that start with `marker` and go on with the id up to "，".
std::set<std::string> job_ids_after(const std::string& log, std::string_view marker) {
  std::set<std::string> ids;
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
    at += marker.size();
    const std::size_t end = log.find("，", at);
    if (end == std::string::npos) break;
    ids.insert(log.substr(at, end - at));
  }
  return ids;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Every line of the queue file, as the file's own reader takes it one line at a time.
std::vector<hub::diag::StoredDiagEvent> strict_lines(const std::string& text) {
  std::vector<hub::diag::StoredDiagEvent> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    EXPECT_NE(lf, std::string::npos) << "unfinished last line";
    if (lf == std::string::npos) break;
    auto event = hub::diag::deserialize_stored_diag_event(text.substr(at, lf - at));
    EXPECT_TRUE(event) << text.substr(at, lf - at);
    if (event) out.push_back(std::move(*event));
    at = lf + 1;
  }
  return out;
}

constexpr std::string_view kFailedMarker = "打印任务失败：job_id=";

TEST(HubKilledWhileQueueing, DiagnosticEventsLoggedAsQueuedSurvive) {
  RunningHub hub;
  ASSERT_TRUE(hub.start_paired());
  const std::string& token = hub.token;
  constexpr int kPrinters = 4;
  std::vector<std::string> printers;
  for (int i = 0; i < kPrinters; ++i) {
    printers.push_back("net:127.0.0.1:" + std::to_string(hub::testing::refused_port()));
    const json reg =
        call_action(*hub.ws, "r" + std::to_string(i), "device.register", token,
                    {{"device_id", printers.back()}, {"name", "Label"}, {"kind", "label"}});
    ASSERT_TRUE(reg["ok"].get<bool>()) << reg.dump();
  }

  // Each failed job queues its event, then logs its failure line: a line in the log is an
  // event the queue took.
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kPrinters; ++i) {
    senders.emplace_back([&, i] {
      auto c = hub::testing::SimpleWsClient::connect(hub.port, 10s);
      if (!c) return;
      for (int n = 0; n < 300 && !stop.load(); ++n) {
        const json sent = call_action(*c, "p" + std::to_string(n), "printer.print", token,
                                      {{"device_id", printers[i]}, {"data", "^XA^XZ"}});
        if (sent.contains("transport")) return;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return count_of(read_all(hub.log_path), kFailedMarker) >= 80; }))
      << read_all(hub.log_path);
  hub.process->signal(SIGKILL);
  const auto killed = hub.runtime.block_on(hub.process->wait());
  stop = true;
  for (auto& s : senders) s.join();
  EXPECT_EQ(killed.to_text(), "signal: 9");
  const std::set<std::string> logged = job_ids_after(read_all(hub.log_path), kFailedMarker);

  // Started again (its log moved aside, so the listening line is the new run's), the hub
  // queues on after what it had.
  std::filesystem::rename(hub.log_path, hub.home.root() / "killed-run.log");
  ASSERT_TRUE(hub.start());
  auto again = hub::testing::SimpleWsClient::connect(hub.port, 10s);
  ASSERT_TRUE(again) << again.error();
  const json sent = call_action(*again, "after", "printer.print", token,
                                {{"device_id", printers[0]}, {"data", "^XA^XZ"}});
  ASSERT_TRUE(sent["ok"].get<bool>()) << sent.dump();
  const std::string after_id = sent["data"]["job_id"];
  ASSERT_TRUE(eventually([&] {
    return read_all(hub.log_path).find(std::string(kFailedMarker) + after_id) != std::string::npos;
  }));
  EXPECT_EQ(hub.runtime.block_on(hub.process->stop(10s)).to_text(), "exit code: 0");

  const auto dir = hub.home.home() / ".ternvale-hub";
  std::set<std::string> queued;
  std::set<std::uint64_t> seqs;
  std::uint64_t last = 0;
  for (const auto& e : hub::diag::load_diag_queue(dir)) {
    if (e.job_id) queued.insert(*e.job_id);
    EXPECT_GT(e.seq, last) << "queue order";
    last = e.seq;
    seqs.insert(e.seq);
  }
  for (const std::string& id : logged) EXPECT_TRUE(queued.contains(id)) << id;
  EXPECT_TRUE(queued.contains(after_id));
  EXPECT_GT(hub::diag::load_diag_state(dir).next_seq, last);
  // Nothing acknowledged has left the queue, so the file itself holds every event.
  const auto lines = strict_lines(read_all(dir / hub::diag::kDiagQueueFileName));
  EXPECT_EQ(lines.size(), seqs.size());
  std::printf("%zu failures logged before the kill, %zu events queued after the restart\n",
              logged.size(), seqs.size());
}

json due_job(const std::string& id, const std::string& device) {
  return {
      {"id", id},           {"organization_id", "org-1"}, {"device_id", device},
      {"status", "queued"}, {"instruction", "move"},      {"priority", 1},
      {"attempts", 0},      {"not_before", nullptr},      {"created_at", "2026-01-01T00:00:00Z"}};
}

constexpr std::string_view kAnonKey = "e2e-anon-key-wes-kill";
constexpr std::string_view kClaimedMarker = "领取 WES 任务 ";

// The job ids of the claim lines, in log order.
std::vector<std::string> claimed_in_order(const std::string& log) {
  std::vector<std::string> ids;
  for (std::size_t at = log.find(kClaimedMarker); at != std::string::npos;
       at = log.find(kClaimedMarker, at)) {
    at += kClaimedMarker.size();
    const std::size_t end = log.find(' ', at);
    if (end == std::string::npos) break;
    if (log.compare(end, 7, " 成功") == 0) ids.push_back(log.substr(at, end - at));
  }
  return ids;
}

TEST(HubKilledWhileQueueing, WesEventsOfClaimedJobsSurvive) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  WesStation station{std::string(kAnonKey)};
  ASSERT_TRUE(station.start());
  auto& fake = station.fake;
  auto& hub = station.hub;
  const std::string& device = station.device;
  json jobs = json::array();
  // A poll claims up to 20: the kill falls in the first, the restart's takes the rest.
  constexpr int kJobs = 26;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(due_job("job-" + std::to_string(100 + i), device));
  fake.put_rows("wes_device_jobs", jobs);

  // Jobs are claimed and queued one after another: a claim line is logged only once the
  // event of the job before it was queued.
  ASSERT_TRUE(hub::testing::wait_until(
      [&] { return claimed_in_order(read_all(hub.log_path)).size() >= 6; }, 60s, 1ms))
      << read_all(hub.log_path);
  hub.process->signal(SIGKILL);
  EXPECT_EQ(hub.runtime.block_on(hub.process->wait()).to_text(), "signal: 9");
  std::vector<std::string> acknowledged = claimed_in_order(read_all(hub.log_path));
  acknowledged.pop_back();

  std::filesystem::rename(hub.log_path, hub.home.root() / "killed-run.log");
  ASSERT_TRUE(hub.start());
  // The next poll claims the rest and delivers the whole outbox (the last job claimed before
  // the kill may have been lost with its event, and then stays claimed).
  ASSERT_TRUE(hub::testing::wait_until(
      [&] {
        return station.ingest.posts().size() >= kJobs - 1 &&
               hub::wes::read_wes_outbox(hub.home.home() / ".ternvale-hub").empty();
      },
      90s, 50ms))
      << station.ingest.posts().size() << " posts\n"
      << read_all(hub.log_path);
  EXPECT_EQ(hub.runtime.block_on(hub.process->stop(10s)).to_text(), "exit code: 0");

  std::map<std::uint64_t, std::string> job_of_seq;
  std::set<std::string> delivered;
  for (const auto& post : station.ingest.posts()) {
    const json event = json::parse(post.body);
    const std::string job = event["job_id"];
    delivered.insert(job);
    const auto [it, fresh] = job_of_seq.emplace(event["device_seq"].get<std::uint64_t>(), job);
    EXPECT_TRUE(fresh || it->second == job) << "device_seq " << it->first << " given twice";
  }
  for (const std::string& id : acknowledged) EXPECT_TRUE(delivered.contains(id)) << id;
  std::printf("%zu claims acknowledged before the kill, %zu events delivered in all\n",
              acknowledged.size(), delivered.size());
}

}  // namespace
