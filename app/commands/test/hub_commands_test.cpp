/*
 * Runs the hub's page commands by name and checks the JSON or error text that comes back. The
 * tests first set up what the commands read: the config in memory, files under the fixture's home,
 * and fixture fields such as the socket status. A command that changes settings is then checked
 * twice, in the live config and in the copy loaded from disk, since the two differ after a failed
 * save. Config write guards are held only for an inner block or one statement, so they are gone
 * before the next command runs.
 */
#include "app/commands/hub_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/test/bridge_fixture.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"

namespace hub::commands::test {
namespace {

namespace fs = std::filesystem;

struct HubCommands : BridgeFixture {
  fs::path log_file() const { return home.home() / ".ternvale-hub" / "hub.log"; }
  void write_log(const std::string& text) {
    fs::create_directories(log_file().parent_path());
    // Binary mode keeps "\r\n" and "\n" as given, and the temporary stream closes at the end of
    // the statement, so the text is on disk before a command reads it.
    std::ofstream(log_file(), std::ios::binary) << text;
  }
  // config.toml cannot be written: a file stands where the data directory must be.
  void break_saves() {
    std::ofstream(home.root() / "not-a-dir") << "x";
    // Saves after this point in the test fail, so call it only once the saves that must succeed
    // are done.
    home.env().set("APPDATA", (home.root() / "not-a-dir").string());
  }
  // The load result is dereferenced unchecked, so this is for places where loading must succeed.
  base::HubConfig saved() { return *base::load_hub_config(); }
};

TEST_F(HubCommands, HubInfoAndStatusReadTheLiveState) {
  {
    auto c = config.write_blocking();
    c->printers.resize(2);
    c->printers[1].kind = "document";
  }
  auto info = call("cmd_get_hub_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (nlohmann::json{{"version", "0.1.14"},
                                   {"paired", false},
                                   {"printer_count", 2},
                                   {"ws_state", "starting"}}));
  status = ws::WsStatus::PortInUseOther;
  // A stored token hash alone turns "paired" from false to true.
  config.write_blocking()->hub.token_hash = "h";
  info = call("cmd_get_hub_info");
  EXPECT_EQ((*info)["paired"], true);
  EXPECT_EQ((*info)["ws_state"], "port_in_use_other");
  EXPECT_EQ(call("cmd_get_ws_status"), nlohmann::json({{"state", "port_in_use_other"}}));
}

TEST_F(HubCommands, PairingCodeIsMadeWhenEmptyAndKeptOtherwise) {
  auto first = call("cmd_get_pairing_code");
  ASSERT_TRUE(first);
  const std::string code = first->get<std::string>();
  EXPECT_EQ(code.size(), 6u);
  // npos means that no character falls outside the set, so a code has no 0 and no 1.
  EXPECT_EQ(code.find_first_not_of("23456789"), std::string::npos);
  EXPECT_EQ(saved().hub.pairing_code, code);  // written at once

  // With the file gone, a second save would show itself by bringing it back.
  fs::remove(base::config_file_path());
  EXPECT_EQ(call("cmd_get_pairing_code"), nlohmann::json(code));
  EXPECT_FALSE(fs::exists(base::config_file_path())) << "the second call saved";
}

TEST_F(HubCommands, RegeneratingClearsThePairingAndReportsAFailedSave) {
  {
    auto c = config.write_blocking();
    c->hub.pairing_code = "222222";
    c->hub.token_hash = "hash";
  }
  auto fresh = call("cmd_regenerate_pairing_code");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(*fresh, "222222");
  EXPECT_EQ(saved().hub.pairing_code, fresh->get<std::string>());
  EXPECT_FALSE(saved().hub.token_hash);
  EXPECT_EQ((*call("cmd_get_hub_info"))["paired"], false);

  break_saves();
  // The token is set anew because the first regeneration cleared it; otherwise the check in memory
  // would pass without the command doing anything.
  config.write_blocking()->hub.token_hash = "again";
  auto failed = call("cmd_regenerate_pairing_code");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("创建配置目录失败: ")) << failed.error();
  // The change stays in memory.
  EXPECT_FALSE(config.read_blocking()->hub.token_hash);
  EXPECT_NE(config.read_blocking()->hub.pairing_code, fresh->get<std::string>());
}

TEST_F(HubCommands, CompleteSetupSavesAndAFailedSaveStillCountsInMemory) {
  EXPECT_EQ(call("cmd_get_setup_done"), nlohmann::json(false));
  // A default-built json is null, which is the reply of a command with nothing to return.
  EXPECT_EQ(call("cmd_complete_setup"), nlohmann::json());
  EXPECT_TRUE(saved().hub.setup_done);

  // Only memory goes back to false here. The true read at the end must therefore come from the
  // command whose save failed.
  config.write_blocking()->hub.setup_done = false;
  break_saves();
  auto failed = call("cmd_complete_setup");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("创建配置目录失败: ")) << failed.error();
  EXPECT_EQ(call("cmd_get_setup_done"), nlohmann::json(true));
}

TEST_F(HubCommands, LogPathAndTail) {
  EXPECT_EQ(call("cmd_get_log_path"), nlohmann::json(log_file().string()));
  std::string log;
  // 600 lines exceed both the default of 100 and the cap of 500, so each limit shows in the count.
  for (int i = 1; i <= 600; ++i) log += "line " + std::to_string(i) + "\r\n";
  write_log(log);
  struct Case {
    const char* args;
    std::size_t count;
  } cases[] = {{"{}", 100},
               {R"({"lines":null})", 100},
               {R"({"lines":0})", 0},
               {R"({"lines":3})", 3},
               {R"({"lines":10000})", 500}};
  for (const auto& c : cases) {
    auto tail = call("cmd_get_log_tail", c.args);
    ASSERT_TRUE(tail) << tail.error();
    ASSERT_EQ(tail->size(), c.count) << c.args;
    // back() must not be called on an empty array, which is what "lines":0 returns.
    if (c.count > 0) {
      EXPECT_EQ(tail->back(), "line 600");  // no "\r", no empty last line
    }
  }
  // A last line without a newline still counts, so this text gives three lines.
  write_log("a\nb\nc");
  EXPECT_EQ(call("cmd_get_log_tail"), nlohmann::json({"a", "b", "c"}));

  fs::remove(log_file());
  auto missing = call("cmd_get_log_tail");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取日志失败 " + log_file().string() + ": No such file or directory");
}

// The page's log text lands in the download folder (made when missing) under a fresh name each
// time; a folder that cannot be made is a failure naming it.
TEST_F(HubCommands, SavedLogCopiesGoToTheDownloadFolder) {
  const fs::path downloads = home.home() / "Downloads";
  std::vector<std::string> paths;
  for (const char* text : {"a\nb 日志", "second"}) {
    auto saved = call("cmd_save_log_to_downloads", nlohmann::json({{"text", text}}).dump());
    ASSERT_TRUE(saved) << saved.error();
    const fs::path path = saved->get<std::string>();
    EXPECT_EQ(path.parent_path(), downloads);
    EXPECT_TRUE(path.filename().string().starts_with("lumarok-log-")) << path;
    EXPECT_EQ(path.extension(), ".log");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    paths.push_back(path.string());
  }
  EXPECT_NE(paths[0], paths[1]) << "a second copy must not overwrite the first";

  EXPECT_NE(call("cmd_save_log_to_downloads").error().find("missing required key text"),
            std::string::npos);
  std::ofstream(home.root() / "file") << "x";
  // A plain file stands where the parent directory should be, so "dl" cannot be created.
  home.env().set("XDG_DOWNLOAD_DIR", (home.root() / "file" / "dl").string());
  auto refused = call("cmd_save_log_to_downloads", R"({"text":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("保存日志失败 " + (home.root() / "file" / "dl").string() + ": "))
      << refused.error();
}

TEST_F(HubCommands, PendingBundleRequestsAsThePageReadsThem) {
  EXPECT_EQ(call("cmd_get_diag_bundle_pending"), nlohmann::json::array());
  // Unset optionals are left out of the JSON, while the empty note of r2 stays as "".
  bundles = {{"r1", 24, std::nullopt, std::nullopt}, {"r2", 6, "", "2024-01-01T00:00:00Z"}};
  EXPECT_EQ(call("cmd_get_diag_bundle_pending"), nlohmann::json::parse(R"([{"id":"r1","hours":24},
              {"id":"r2","hours":6,"note":"","requested_at":"2024-01-01T00:00:00Z"}])"));
}

TEST_F(HubCommands, HostInfoComesFromTheBlockingPool) {
  std::thread::id ran_on;
  // The pool thread writes ran_on, and the test reads it only after call has returned. 12.5 is
  // exact as a float, so the JSON numbers compare equal.
  services.collect_host_info = [&] {
    ran_on = std::this_thread::get_id();
    return base::HostInfo{"station-1", "linux", "Debian 12", 12.5f, 10, 20};
  };
  auto info = call("cmd_get_host_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, nlohmann::json::parse(R"({"hostname":"station-1","os":"linux",
      "os_version":"Debian 12","cpu_percent":12.5,"mem_used_bytes":10,"mem_total_bytes":20})"));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(rt::on_io_thread());
}

}  // namespace
}  // namespace hub::commands::test
