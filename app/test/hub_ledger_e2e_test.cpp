// The real ternvale-hub, trusting the fake cloud's CA through its system store, registers
// itself and its printer in the cloud ledger once an application binds it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "core/base/version.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::eventually;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;

// The same key is required by the fake cloud, handed over in the bind call, expected in the
// Authorization header and finally searched for in the hub's log, so all four must stay one value.
constexpr std::string_view kAnonKey = "e2e-anon-key-5f3c";

// Returns the reply's text, or the client's error text when no reply came within 10 s. The two are
// not marked apart: callers parse the result as JSON, and text that isn't JSON makes the parse
// throw, which fails the test.
std::string request(hub::testing::SimpleWsClient& client, const std::string& id,
                    const std::string& action, const std::string& token, const json& params) {
  const json r = {{"id", id}, {"action", action}, {"token", token}, {"params", params}};
  auto reply = client.request(id, r.dump(), 10s);
  return reply ? *reply : reply.error();
}

TEST(HubLedger, ABoundHubRegistersItselfAndItsPrinterInTheCloudLedger) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  hub::testing::FakeCloud fake;
  fake.create_table("lumaroks");
  fake.create_table("devices");
  fake.require_api_key(std::string(kAnonKey));

  RunningHub hub;
  // The bundle path and the environment are set before start_paired(), because a running process
  // cannot be given a new environment.
  const auto pem = hub.home.root() / "store.pem";
  ASSERT_TRUE(hub::testing::write_system_bundle_with(pem, fake.ca_pem()));
  hub.trusted_ca_pem = pem;
  hub.extra_env = {{"COMPUTERNAME", "station"}};
  ASSERT_TRUE(hub.start_paired());
  auto& client = hub.ws;
  const std::string& token = hub.token;

  // The printer is registered before the bind, so the first ledger sync already has a device to
  // report.
  const std::string reg =
      request(*client, "r", "device.register", token,
              {{"device_id", "net:127.0.0.1:9100"}, {"name", "Label 1"}, {"kind", "label"}});
  ASSERT_TRUE(json::parse(reg)["ok"].get<bool>()) << reg;
  const std::string bound = request(*client, "b", "hub.cloud_bind", token,
                                    {{"supabase_url", fake.base_url()},
                                     {"supabase_anon_key", kAnonKey},
                                     {"organization_id", "org-1"},
                                     {"warehouse_id", "wh-1"}});
  ASSERT_TRUE(json::parse(bound)["ok"].get<bool>()) << bound;

  // The device row is the last of the three writes and reads checked below, so once it exists the
  // hub's own row and the request log can be read without waiting again.
  ASSERT_TRUE(eventually([&] { return fake.rows("devices").size() == 1; }))
      << read_all(hub.log_path);
  const json hub_rows = fake.rows("lumaroks");
  ASSERT_EQ(hub_rows.size(), 1u);
  const std::string hub_row_id = hub_rows[0]["id"];
  // The row id must also reach the hub's config file, not just the cloud.
  auto config = hub::base::parse_hub_config_toml(read_all(hub.config_path));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->cloud.hub_row_id, hub_row_id);

  const auto log = fake.requests();
  ASSERT_GE(log.size(), 3u);
  ASSERT_EQ(log[0].method, "POST");
  ASSERT_EQ(log[0].target, "/rest/v1/lumaroks");
  // The timestamp differs on each run, so it is taken from the body and put back into the expected
  // text; everything else is compared exactly, key order included. With COMPUTERNAME "station" and
  // a hub id starting "0a1b2c3d", the name would be "station-0a1b2c3d".
  const std::string heartbeat = json::parse(log[0].body)["last_heartbeat_at"];
  EXPECT_EQ(log[0].body, R"({"hub_version":")" + std::string(hub::base::kHubVersion) +
                             R"(","last_heartbeat_at":")" + heartbeat + R"(","name":"station-)" +
                             config->hub.hub_id.substr(0, 8) +
                             R"(","organization_id":"org-1","platform":"linux",)"
                             R"("warehouse_id":"wh-1"})");
  EXPECT_EQ(log[1].target, "/rest/v1/devices?hub_id=eq." + hub_row_id +
                               "&select=id,name,warehouse_id,config,device_type");
  ASSERT_EQ(log[2].method, "POST");
  const std::string seen = json::parse(log[2].body)["last_seen_at"];
  EXPECT_EQ(log[2].body, R"({"address":"127.0.0.1:9100","config":{},"connection":"network",)"
                         R"("device_type":"printer","hub_id":")" +
                             hub_row_id + R"(","last_seen_at":")" + seen +
                             R"(","model":null,"name":"Label 1","organization_id":"org-1",)"
                             R"("printer_kind":"label","status":"unknown","warehouse_id":"wh-1"})");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer " + std::string(kAnonKey));

  // The log line reports the ledger sync as complete, with 1 printer and 0 scales.
  const std::string done = "台账同步完成：hub=" + hub_row_id + "，打印机 1 台、电子秤 0 台";
  ASSERT_TRUE(eventually([&] { return read_all(hub.log_path).find(done) != std::string::npos; }));
  auto status = hub.runtime.block_on(hub.process->stop(10s));
  EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
  // Checked after the hub has exited, so lines logged during shutdown are covered too.
  EXPECT_EQ(read_all(hub.log_path).find(kAnonKey), std::string::npos);
}

}  // namespace
