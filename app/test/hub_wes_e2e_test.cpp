// The real ternvale-hub, bound to the fake cloud (trusted through its system store) with WES
// claiming switched on: the ledger fallback loop claims the due job of its printer, hands it
// back as a "failed" event and delivers that to the ingest endpoint at the binding's api_base.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/test/running_hub.hpp"
#include "app/test/wes_station.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::eventually;
using hub::app::test::read_all;
using hub::app::test::WesStation;
using nlohmann::json;

// Distinctive enough to search for: the same value must reach the ingest in the Authorization
// header and must be absent from the hub's log at the end.
constexpr std::string_view kAnonKey = "e2e-anon-key-wes";

// A queued row whose null not_before sets no waiting time. attempts starts at 4 so that the 5
// expected in the claim has to come from the row's own count plus one, not from a fixed first
// value.
json due_job(const std::string& id, const std::string& device, int priority) {
  return {
      {"id", id},           {"organization_id", "org-1"}, {"device_id", device},
      {"status", "queued"}, {"instruction", "move"},      {"priority", priority},
      {"attempts", 4},      {"not_before", nullptr},      {"created_at", "2026-01-01T00:00:00Z"}};
}

TEST(HubWes, AClaimedJobIsHandedBackAsAFailedEventThroughTheIngest) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  WesStation station{std::string(kAnonKey)};
  ASSERT_TRUE(station.start());
  auto& fake = station.fake;
  auto& hub = station.hub;
  const std::string& device = station.device;
  const std::string hub_row_id = fake.rows("lumaroks")[0]["id"];
  // job-2 is taken by someone else between the query and the claim.
  fake.put_rows("wes_device_jobs",
                json::array({due_job("job-1", device, 9), due_job("job-2", device, 1)}));
  // An empty array is how PostgREST reports an update that matched no row, so the hub sees its
  // claim of job-2 as lost.
  fake.script({.method = "PATCH",
               .target_prefix = "/rest/v1/wes_device_jobs?id=eq.job-2",
               .body = "[]",
               .times = 0});

  const auto outbox = hub.home.home() / ".ternvale-hub" / "wes-outbox.jsonl";
  ASSERT_TRUE(hub::testing::wait_until(
      [&] {
        // Both ends are awaited because job-1's delivery and job-2's lost claim are separate
        // outcomes; stopping at the first could leave the claims below incomplete. The count is
        // exact, so a second post cannot satisfy it.
        return station.ingest.posts().size() == 1 &&
               read_all(hub.log_path).find("job-2 已被取消或抢走") != std::string::npos;
      },
      60s, 50ms))
      << read_all(hub.log_path);

  std::vector<hub::testing::FakeRequest> claims;
  for (const auto& r : fake.requests()) {
    if (r.method == "PATCH" && r.path() == "/rest/v1/wes_device_jobs") claims.push_back(r);
  }
  ASSERT_EQ(claims.size(), 2u);
  // The status filter makes the claim conditional: the row changes only while it is still queued,
  // so two claimers cannot both win it.
  EXPECT_EQ(claims[0].target, "/rest/v1/wes_device_jobs?id=eq.job-1&status=eq.queued");
  const json claim = json::parse(claims[0].body);
  EXPECT_EQ(claim["claimed_by"], "hub:" + hub_row_id);
  EXPECT_EQ(claim["hub_id"], hub_row_id);
  EXPECT_EQ(claim["attempts"], 5);
  EXPECT_EQ(fake.rows("wes_device_jobs")[0]["status"], "claimed");
  // The scripted reply took the place of the update, so the stored row of job-2 is untouched.
  EXPECT_EQ(fake.rows("wes_device_jobs")[1]["status"], "queued");

  const auto post = station.ingest.posts()[0];
  EXPECT_EQ(post.header("x-hub-id"), hub_row_id);
  EXPECT_EQ(post.header("Authorization"), "Bearer " + std::string(kAnonKey));
  const json event = json::parse(post.body);
  EXPECT_EQ(event["event_code"], "failed");
  EXPECT_EQ(event["job_id"], "job-1");
  EXPECT_EQ(event["device_id"], device);
  EXPECT_EQ(event["device_seq"], 1);
  EXPECT_EQ(event["payload"]["reason_code"], "unknown");
  // Polled because the ingest can record the post before the hub has dropped the line from its
  // outbox. A missing file also reads as empty.
  EXPECT_TRUE(eventually([&] { return read_all(outbox).empty(); }));
  // Compared byte for byte, indentation and the absent final newline included. After the event
  // numbered 1 the stored number is 1, the last one used.
  EXPECT_EQ(read_all(outbox.parent_path() / "wes-outbox-state.json"),
            "{\n  \"next_seq_by_device\": {\n    \"" + device + "\": 1\n  }\n}");

  // Stopped before the last look at the log, so that lines written during shutdown are searched
  // for the key too.
  auto status = hub.runtime.block_on(hub.process->stop(10s));
  EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
  EXPECT_EQ(read_all(hub.log_path).find(kAnonKey), std::string::npos);
}

}  // namespace
