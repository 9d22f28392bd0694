// Starts the real ternvale-hub with a private APPDATA/HOME and a free port, pairs with the
// code from its config.toml and talks to it over the WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "core/base/version.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_printer.hpp"
#include "testing/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::read_all;
using hub::app::test::RunningHub;

TEST(HubExecutable, PrintsALabelOnANetworkPrinterAndPushesTheOutcome) {
  hub::testing::FakePrinter printer;
  RunningHub hub;
  ASSERT_TRUE(hub.start_paired());
  auto& client = hub.ws;
  const std::string& token = hub.token;

  const std::string device_id = "net:" + printer.address();
  auto reg = client->request("r",
                             R"({"id":"r","action":"device.register","token":")" + token +
                                 R"(","params":{"device_id":")" + device_id +
                                 R"(","name":"Label 1","kind":"label"}})",
                             10s);
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_TRUE(nlohmann::json::parse(*reg)["ok"].get<bool>()) << *reg;

  const std::string zpl = "^XA^FO50,50^FDhello^FS^XZ";
  auto sent = client->request("p",
                              R"({"id":"p","action":"printer.print","token":")" + token +
                                  R"(","params":{"device_id":")" + device_id + R"(","data":")" +
                                  zpl + R"(","copies":2}})",
                              10s);
  ASSERT_TRUE(sent) << sent.error();
  auto sj = nlohmann::json::parse(*sent);
  ASSERT_TRUE(sj["ok"].get<bool>()) << *sent;
  const std::string job_id = sj["data"]["job_id"];

  // The outcome arrives as a pushed event on the same connection.
  std::optional<nlohmann::json> done;
  while (!done) {
    auto msg = client->recv_text(20s);
    ASSERT_TRUE(msg) << msg.error();
    auto j = nlohmann::json::parse(*msg);
    if (j.value("event", "") == "print.job_completed") done = j;
  }
  EXPECT_EQ((*done)["data"]["job_id"], job_id);
  EXPECT_TRUE((*done)["data"]["ok"].get<bool>()) << done->dump();
  printer.wait_received(2 * zpl.size());
  std::string all;
  for (const auto& r : printer.received()) all += r;
  EXPECT_EQ(all, zpl + zpl);
}

TEST(HubExecutable, PairsAndAnswersHubInfoThenStopsCleanly) {
  RunningHub hub;
  ASSERT_TRUE(hub.start());
  const auto& config_path = hub.config_path;
  const auto& log_path = hub.log_path;

  auto config = hub::base::parse_hub_config_toml(read_all(config_path));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->hub.brand, "kelvra");  // the start-up brand fix-up saved it
  const std::string code = config->hub.pairing_code;
  ASSERT_EQ(code.size(), 6u);

  auto client = hub::testing::SimpleWsClient::connect(hub.port, 10s);
  ASSERT_TRUE(client) << client.error();

  auto info = client->request("1", R"({"id":"1","action":"hub.info"})", 10s);
  ASSERT_TRUE(info) << info.error();
  auto j = nlohmann::json::parse(*info);
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_EQ(j["data"]["app"], "ternvale-lumarok");
  EXPECT_EQ(j["data"]["platform"], "linux");
  // The version of the build: project(VERSION) reaches the reply.
  EXPECT_EQ(j["data"]["version"], std::string(hub::base::kHubVersion));

  auto refused = client->request("2", R"({"id":"2","action":"printer.list"})", 10s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(nlohmann::json::parse(*refused)["error"]["code"], "INVALID_TOKEN");

  auto paired = client->request(
      "3", R"({"id":"3","action":"hub.pair","params":{"code":")" + code + R"("}})", 10s);
  ASSERT_TRUE(paired) << paired.error();
  auto pj = nlohmann::json::parse(*paired);
  ASSERT_TRUE(pj["ok"].get<bool>()) << *paired;
  const std::string token = pj["data"]["token"];
  EXPECT_EQ(token.size(), 64u);

  // The token is accepted now: the request gets past the check.
  auto after =
      client->request("4", R"({"id":"4","action":"no.such","token":")" + token + R"("})", 10s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(nlohmann::json::parse(*after)["error"]["code"], "BAD_REQUEST");

  // The hash of the token is saved, the token itself is not.
  const std::string saved = read_all(config_path);
  EXPECT_NE(saved.find("token_hash"), std::string::npos);
  EXPECT_EQ(saved.find(token), std::string::npos);

  auto status = hub.runtime.block_on(hub.process->stop(10s));
  EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
  const std::string log = read_all(log_path);
  EXPECT_NE(log.find("Lumarok 启动，版本 v0.1.14"), std::string::npos);
  EXPECT_NE(log.find("配置加载完成：setup_done=false，已配对=false，已配置打印机 0 台"),
            std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(code), std::string::npos);
}

// The store the hub trusts is the given file; the launcher leaves no process of its own, so the
// SIGTERM of stop() reaches the hub and it ends cleanly.
TEST(HubExecutable, RunsWithAGivenFileAsItsSystemCaStore) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  RunningHub hub;
  const auto pem = hub.home.root() / "store.pem";
  ASSERT_TRUE(hub::testing::write_system_bundle_with(pem, "# the hub's test store\n"));
  hub.trusted_ca_pem = pem;
  ASSERT_TRUE(hub.start());

  const std::string proc = "/proc/" + std::to_string(hub.process->pid());
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"),
            std::filesystem::canonical(HUB_EXECUTABLE));
  EXPECT_TRUE(read_all(proc + "/root" + hub::testing::kSystemCaBundle) == read_all(pem));
  EXPECT_TRUE(read_all(hub::testing::kSystemCaBundle) != read_all(pem));

  auto status = hub.runtime.block_on(hub.process->stop(10s));
  EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
}

}  // namespace
