// The self-update end to end: two builds of the hub that differ only in their version, an
// install root as the installer lays it out, and a loopback TLS release server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/test/program_tools.hpp"
#include "app/test/running_hub.hpp"
#include "core/platform/fs.hpp"
#include "core/update/test/minisign_cli.hpp"
#include "core/update/update_files.hpp"
#include "testing/fake_cloud.hpp"

namespace hub::app::test {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeAnswer;

// The programs without their debug sections: a tenth of the size, the same code.
void install_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  run("strip --strip-debug -o " + q(to) + " " + q(from));
}

// A bundle as scripts/bundle.sh makes it: the program and VERSION at the top.
std::string make_bundle(const fs::path& program, const std::string& version, const fs::path& work) {
  // The folder name carries the version, so bundles 0.1.14 and 0.1.15 stay apart in the shared
  // work folder. The archive is returned as bytes because the tests sign exactly what the server
  // sends.
  const fs::path staging = work / ("bundle-" + version);
  install_program(program, staging / "ternvale-hub");
  std::ofstream(staging / "VERSION") << version << "\n";
  const fs::path out = work / (version + ".tar.gz");
  // With -C the names in the archive are relative to the staging folder, which puts both files at
  // its top.
  run("tar -C " + q(staging) + " -czf " + q(out) + " ternvale-hub VERSION");
  fs::remove_all(staging);
  return read_all(out);
}

// Keys and bundles are shared by the suite; the install root, data folder and server are new for
// each test. A build started by an install or a rollback is not hub_.process, so the tests follow
// it through its port, the log and its executable path.
class SelfUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new hub::update::test::MinisignCli();
    other_key_ = new hub::update::test::MinisignCli();
    bundles_ = new hub::testing::TempDir();
    bundle_a_ = new std::string(make_bundle(HUB_E2E_A, "0.1.14", bundles_->path()));
    bundle_b_ = new std::string(make_bundle(HUB_E2E_B, "0.1.15", bundles_->path()));
  }
  static void TearDownTestSuite() {
    delete bundle_b_;
    delete bundle_a_;
    delete bundles_;
    delete other_key_;
    delete key_;
  }

  void SetUp() override {
    install_program(HUB_E2E_A, root_ / "versions" / "0.1.14" / "ternvale-hub");
    // The link text is relative and resolves from root_. current_target() returns it unresolved,
    // so the tests compare it with versions/0.1.14 or versions/0.1.15 and not with a full path.
    fs::create_directory_symlink("versions/0.1.14", root_ / "current");
    fs::create_directories(data_dir_);
    std::ofstream(data_dir_ / "update-settings.json")
        << R"({"autoUpdate": true, "fullAuto": true})";
    std::ofstream(hub_.home.root() / "ca.pem") << server_.ca_pem();
    hub_.program = (root_ / "current" / "ternvale-hub").string();
    hub_.extra_env = {{"TERNVALE_E2E_RELEASE_URL", server_.base_url()},
                      {"TERNVALE_E2E_UPDATE_KEY", key_->public_key()},
                      {"TERNVALE_E2E_CA_FILE", (hub_.home.root() / "ca.pem").string()}};
  }
  // Finds processes by executable path under this test's root, because hub_ holds no handle to a
  // build that an update started. Both versions are looked for, as a test may end, or fail, with
  // either one running.
  void TearDown() override {
    for (const char* v : {"0.1.14", "0.1.15"}) {
      for (int pid : pids_running(root_ / "versions" / v / "ternvale-hub")) ::kill(pid, SIGKILL);
    }
  }

  // The manifest names B, signed by `signer`, and optionally a rollback bundle.
  void serve_release(const hub::update::test::MinisignCli& signer,
                     const std::string* rollback_signature = nullptr) {
    nlohmann::json manifest = {
        {"version", "0.1.15"},
        {"notes", "e2e"},
        {"pub_date", "2026-12-01T08:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server_.base_url() + "/b.tar.gz"}, {"signature", signer.sign(*bundle_b_)}}}}}};
    if (rollback_signature) {
      manifest["rollback"] = {
          {"version", "0.1.14"},
          {"platforms",
           {{"linux-x86_64",
             {{"url", server_.base_url() + "/a.tar.gz"}, {"signature", *rollback_signature}}}}}};
    }
    server_.script(FakeAnswer{
        .target_prefix = "/downloads/kelvra-hub/latest.json", .body = manifest.dump(), .times = 0});
    server_.script(FakeAnswer{.target_prefix = "/b.tar.gz", .body = *bundle_b_, .times = 0});
    server_.script(FakeAnswer{.target_prefix = "/a.tar.gz", .body = *bundle_a_, .times = 0});
  }

  // Asks whichever build holds the port, over a new connection each time. No connection or no
  // answer gives nullopt, which equals no version, so within() can keep asking while one build
  // ends and the next comes up.
  std::optional<std::string> hub_version() {
    auto client = hub::testing::SimpleWsClient::connect(hub_.port, 10s);
    if (!client) return std::nullopt;
    auto info = client->request("1", R"({"id":"1","action":"hub.info"})", 10s);
    if (!info) return std::nullopt;
    return nlohmann::json::parse(*info)["data"]["version"].get<std::string>();
  }
  hub::update::UpdateState state() {
    return hub::update::parse_update_state(read_all(data_dir_ / "update-state.json"))
        .value_or(hub::update::UpdateState{});
  }
  // The error_code form returns an empty path when the link cannot be read, so a poll during the
  // switch compares unequal and tries again instead of throwing.
  fs::path current_target() {
    std::error_code ec;
    return fs::read_symlink(root_ / "current", ec);
  }
  std::set<std::string> versions() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "versions")) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  bool log_has(const std::string& text) {
    return read_all(hub_.log_path).find(text) != std::string::npos;
  }
  // Counts over the whole log, which the processes of one test share: the rollback test finds
  // lines from four starts in it.
  std::size_t log_count(const std::string& text) {
    const std::string log = read_all(hub_.log_path);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Stops every running B and waits until none is left.
  bool stop_b() {
    // Each B gets one SIGTERM, then the wait runs until no process has that executable. A hub
    // still alive would only be woken by the next launch, which would then exit at once.
    const fs::path b = root_ / "versions" / "0.1.15" / "ternvale-hub";
    for (int pid : pids_running(b)) ::kill(pid, SIGTERM);
    return within(20s, [&] { return pids_running(b).empty(); });
  }
  // A installs B (whose first start is counted), then B is stopped once it listens.
  void install_b_with_a_rollback_entry() {
    const std::string rollback_signature = key_->sign(*bundle_a_);
    serve_release(*key_, &rollback_signature);
    ASSERT_TRUE(hub_.start());
    ASSERT_TRUE(within(90s, [&] { return hub_.process->exit_status().has_value(); }))
        << read_all(hub_.log_path);
    // hub_.process has ended by now, so an answer of 0.1.15 comes from the B that the install
    // started.
    ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.15"; })) << read_all(hub_.log_path);
    EXPECT_EQ(read_all(data_dir_ / "rollback" / "rollback.version"), "0.1.14");
    EXPECT_EQ(state().boot_attempts, 1u);
    // B must stop before its health check 45 s after start, which would confirm it and clear the
    // pending version that the later starts depend on.
    ASSERT_TRUE(stop_b());
  }
  static hub::update::test::MinisignCli* key_;
  static hub::update::test::MinisignCli* other_key_;
  static hub::testing::TempDir* bundles_;
  static std::string* bundle_a_;
  static std::string* bundle_b_;

  // Order matters: root_ and data_dir_ are initialised from hub_.home, so hub_ must be declared
  // above them. server_ comes before hub_ and is therefore destroyed after it.
  hub::testing::FakeCloud server_;
  RunningHub hub_;
  fs::path root_ = hub_.home.root() / "install";
  fs::path data_dir_ = hub_.home.appdata() / "TernvaleHub";
};
hub::update::test::MinisignCli* SelfUpdate::key_ = nullptr;
hub::update::test::MinisignCli* SelfUpdate::other_key_ = nullptr;
hub::testing::TempDir* SelfUpdate::bundles_ = nullptr;
std::string* SelfUpdate::bundle_a_ = nullptr;
std::string* SelfUpdate::bundle_b_ = nullptr;

TEST_F(SelfUpdate, InstallsTheNewerBuildWhichThenConfirmsItself) {
  serve_release(*key_);
  ASSERT_TRUE(hub_.start());
  ASSERT_EQ(hub_version(), "0.1.14");

  // The first check comes 30 s after start; from it, 45 s to download, install and exit.
  ASSERT_TRUE(within(40s, [&] { return !server_.requests().empty(); }));
  ASSERT_TRUE(within(45s, [&] { return hub_.process->exit_status().has_value(); }))
      << read_all(hub_.log_path);
  EXPECT_EQ(*hub_.process->exit_status(), hub::rt::ExitStatus::exited(0));

  ASSERT_TRUE(within(30s, [&] { return current_target() == "versions/0.1.15"; }));
  ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.15"; })) << read_all(hub_.log_path);
  // This has to be read before the health check, since confirming clears pending_version and sets
  // the count back to 0.
  auto pending = state();
  EXPECT_EQ(pending.pending_version, "0.1.15");
  EXPECT_EQ(pending.pending_from, "0.1.14");
  EXPECT_TRUE(pending.pending_auto);
  const std::string update_log = read_all(data_dir_ / "update.log");
  EXPECT_NE(update_log.find(" install start"), std::string::npos) << update_log;
  EXPECT_NE(update_log.find("installer exit code: 0"), std::string::npos) << update_log;

  // 45 s after its start B checks its health and confirms itself.
  ASSERT_TRUE(within(75s, [&] { return log_has("新版本 v0.1.15 健康确认通过，已记为稳定版本"); }))
      << read_all(hub_.log_path);
  auto confirmed = state();
  EXPECT_EQ(confirmed.pending_version, std::nullopt);
  EXPECT_EQ(confirmed.last_good_version, "0.1.15");
  EXPECT_EQ(confirmed.boot_attempts, 0u);
}

// The served bytes are the same B as in the test above and just the signing key differs, so the
// refusal rests on the signature. A must go on running with its folder and link unchanged.
TEST_F(SelfUpdate, ABundleSignedByAnotherKeyIsNeverInstalled) {
  serve_release(*other_key_);
  ASSERT_TRUE(hub_.start());
  ASSERT_TRUE(within(75s, [&] { return log_has("自动更新下载失败: "); }))
      << read_all(hub_.log_path);
  EXPECT_FALSE(hub_.process->exit_status());
  EXPECT_EQ(hub_version(), "0.1.14");
  EXPECT_EQ(versions(), std::set<std::string>{"0.1.14"});
  EXPECT_EQ(current_target(), "versions/0.1.14");
  EXPECT_EQ(state().pending_version, std::nullopt);
}

TEST_F(SelfUpdate, AVersionUnconfirmedByItsThirdStartIsRolledBack) {
  install_b_with_a_rollback_entry();
  // The path is the one from SetUp, but current now leads to B, so the next launch is B's second.
  hub_.program = (root_ / "current" / "ternvale-hub").string();
  ASSERT_TRUE(hub_.start("新版本 v0.1.15 第 2 次启动，等待健康确认（上限 3 次）"));
  ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.15"; }));
  ASSERT_TRUE(stop_b());

  // Third start: the first was in the helper, the second above. It reaches the limit of 3
  // unconfirmed, so it launches the rollback and exits with 0, and the next answer on the port
  // comes from A.
  ASSERT_TRUE(hub_.start("回滚已启动，退出当前进程"));
  ASSERT_TRUE(within(20s, [&] { return hub_.process->exit_status().has_value(); }));
  EXPECT_EQ(*hub_.process->exit_status(), hub::rt::ExitStatus::exited(0));
  ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.14"; })) << read_all(hub_.log_path);
  EXPECT_EQ(current_target(), "versions/0.1.14");
  const auto after = state();
  EXPECT_EQ(after.rolled_back_from, "0.1.15");
  EXPECT_EQ(after.last_good_version, "0.1.14");
  EXPECT_EQ(after.pending_version, std::nullopt);
  const std::string rollback_log = read_all(data_dir_ / "rollback.log");
  EXPECT_NE(rollback_log.find(" rollback start\ninstaller exit code: 0\n"), std::string::npos)
      << rollback_log;
  EXPECT_EQ(log_count("WebSocket 服务已监听"), 4u) << "A, B twice (not the third time), A";
}

TEST_F(SelfUpdate, ARollbackBundleThatNoLongerVerifiesNeverRuns) {
  install_b_with_a_rollback_entry();
  auto damaged = state();
  // The signature covers the right bytes but comes from the wrong key. The other fields,
  // boot_attempts of 1 among them, are saved back as read, so the next start still counts as the
  // second.
  damaged.cached_rollback_signature = other_key_->sign(*bundle_a_);
  ASSERT_TRUE(hub::update::save_update_state(damaged));
  hub_.program = (root_ / "current" / "ternvale-hub").string();
  ASSERT_TRUE(hub_.start("新版本 v0.1.15 第 2 次启动，等待健康确认（上限 3 次）"));
  ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.15"; }));
  ASSERT_TRUE(stop_b());

  // The third start again, but now the rollback is refused, and this same process carries on as B
  // instead of exiting.
  ASSERT_TRUE(hub_.start("自动回滚失败: 解包回滚安装包失败: "));
  ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.15"; })) << read_all(hub_.log_path);
  EXPECT_FALSE(hub_.process->exit_status());
  EXPECT_EQ(current_target(), "versions/0.1.15");
  // A's own folder stays from before; nothing of the refused bundle was unpacked beside it.
  EXPECT_EQ(versions(), (std::set<std::string>{"0.1.14", "0.1.15"}));
  // Giving up on the rollback also clears the pending version, so B no longer waits for a
  // confirmation.
  EXPECT_EQ(state().pending_version, std::nullopt);
  ASSERT_TRUE(stop_b());

  // The text leaves out the attempt number, so a counted start with any number would raise the
  // total.
  const std::size_t counted = log_count("次启动，等待健康确认");
  ASSERT_TRUE(hub_.start());
  ASSERT_TRUE(within(60s, [&] { return hub_version() == "0.1.15"; }));
  EXPECT_EQ(log_count("次启动，等待健康确认"), counted) << "the next start counts nothing";
  EXPECT_EQ(state().boot_attempts, 0u);
}

}  // namespace
}  // namespace hub::app::test
