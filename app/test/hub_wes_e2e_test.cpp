// The real ternvale-hub, bound to the fake cloud (trusted through its system store) with WES
// claiming switched on: the ledger fallback loop claims the due job of its printer, hands it
// back as a "failed" event and delivers that to the ingest endpoint at the binding's api_base.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/test/running_hub.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_wes_ingest.hpp"
#include "testing/wait_until.hpp"
#include "testing/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::call_action;
using hub::app::test::eventually;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;

constexpr std::string_view kAnonKey = "e2e-anon-key-wes";

json due_job(const std::string& id, const std::string& device, int priority) {
  return {
      {"id", id},           {"organization_id", "org-1"}, {"device_id", device},
      {"status", "queued"}, {"instruction", "move"},      {"priority", priority},
      {"attempts", 4},      {"not_before", nullptr},      {"created_at", "2026-01-01T00:00:00Z"}};
}

TEST(HubWes, AClaimedJobIsHandedBackAsAFailedEventThroughTheIngest) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  hub::testing::FakeCloud fake;
  hub::testing::FakeWesIngest ingest(fake);
  fake.create_table("lumaroks");
  fake.create_table("devices");
  fake.create_table("wes_device_jobs");
  fake.create_table("wes_automation_pauses");
  fake.require_api_key(std::string(kAnonKey));

  RunningHub hub;
  const auto pem = hub.home.root() / "store.pem";
  ASSERT_TRUE(hub::testing::write_system_bundle_with(pem, fake.ca_pem()));
  hub.trusted_ca_pem = pem;
  hub.extra_env = {{"COMPUTERNAME", "station"}, {"LUMAROK_WES_CLAIM_ENABLED", "1"}};
  ASSERT_TRUE(hub.start());
  auto client = hub::testing::SimpleWsClient::connect(hub.port, 10s);
  ASSERT_TRUE(client) << client.error();
  const std::string token = hub.pair(*client);
  ASSERT_EQ(token.size(), 64u);
  const json reg =
      call_action(*client, "r", "device.register", token,
                  {{"device_id", "net:127.0.0.1:9100"}, {"name", "Label 1"}, {"kind", "label"}});
  ASSERT_TRUE(reg["ok"].get<bool>()) << reg.dump();
  const json bound = call_action(*client, "b", "hub.cloud_bind", token,
                                 {{"supabase_url", fake.base_url()},
                                  {"supabase_anon_key", kAnonKey},
                                  {"organization_id", "org-1"},
                                  {"warehouse_id", "wh-1"},
                                  {"api_base", fake.base_url() + "/"}});
  ASSERT_TRUE(bound["ok"].get<bool>()) << bound.dump();

  ASSERT_TRUE(eventually([&] { return fake.rows("devices").size() == 1; }))
      << read_all(hub.log_path);
  const std::string device = fake.rows("devices")[0]["id"];
  const std::string hub_row_id = fake.rows("lumaroks")[0]["id"];
  // job-2 is taken by someone else between the query and the claim.
  fake.put_rows("wes_device_jobs",
                json::array({due_job("job-1", device, 9), due_job("job-2", device, 1)}));
  fake.script({.method = "PATCH",
               .target_prefix = "/rest/v1/wes_device_jobs?id=eq.job-2",
               .body = "[]",
               .times = 0});

  const auto outbox = hub.home.home() / ".ternvale-hub" / "wes-outbox.jsonl";
  ASSERT_TRUE(hub::testing::wait_until(
      [&] {
        return ingest.posts().size() == 1 &&
               read_all(hub.log_path).find("job-2 已被取消或抢走") != std::string::npos;
      },
      60s, 50ms))
      << read_all(hub.log_path);

  std::vector<hub::testing::FakeRequest> claims;
  for (const auto& r : fake.requests()) {
    if (r.method == "PATCH" && r.path() == "/rest/v1/wes_device_jobs") claims.push_back(r);
  }
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].target, "/rest/v1/wes_device_jobs?id=eq.job-1&status=eq.queued");
  const json claim = json::parse(claims[0].body);
  EXPECT_EQ(claim["claimed_by"], "hub:" + hub_row_id);
  EXPECT_EQ(claim["hub_id"], hub_row_id);
  EXPECT_EQ(claim["attempts"], 5);
  EXPECT_EQ(fake.rows("wes_device_jobs")[0]["status"], "claimed");
  EXPECT_EQ(fake.rows("wes_device_jobs")[1]["status"], "queued");

  const auto post = ingest.posts()[0];
  EXPECT_EQ(post.header("x-hub-id"), hub_row_id);
  EXPECT_EQ(post.header("Authorization"), "Bearer " + std::string(kAnonKey));
  const json event = json::parse(post.body);
  EXPECT_EQ(event["event_code"], "failed");
  EXPECT_EQ(event["job_id"], "job-1");
  EXPECT_EQ(event["device_id"], device);
  EXPECT_EQ(event["device_seq"], 1);
  EXPECT_EQ(event["payload"]["reason_code"], "unknown");
  EXPECT_TRUE(eventually([&] { return read_all(outbox).empty(); }));
  EXPECT_EQ(read_all(outbox.parent_path() / "wes-outbox-state.json"),
            "{\n  \"next_seq_by_device\": {\n    \"" + device + "\": 1\n  }\n}");

  auto status = hub.runtime.block_on(hub.process->stop(10s));
  EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
  EXPECT_EQ(read_all(hub.log_path).find(kAnonKey), std::string::npos);
}

}  // namespace
