// The installation a Linux user makes: scripts/install.sh of a bundle packed from this build,
// the launcher and the autostart entry started through gio as a desktop starts them, the
// uninstall, and the self-update and rollback of an installed hub.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "app/context/identity.hpp"
#include "app/shell/autostart.hpp"
#include "app/test/program_tools.hpp"
#include "app/test/running_hub.hpp"
#include "core/base/version.hpp"
#include "core/update/test/minisign_cli.hpp"
#include "testing/fake_cloud.hpp"

namespace hub::app::test {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeAnswer;

const std::string kId(hub::context::kIdentifier);
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// A bundle packed by scripts/pack-bundle.sh from this build tree, with another program and
// version when given; packed once per process.
fs::path packed_bundle(const std::string& program = {}, const std::string& version = {}) {
  static std::mutex mutex;
  static std::map<std::string, fs::path> made;
  static hub::testing::TempDir dir;
  std::lock_guard lock(mutex);
  const std::string key = program + "|" + version;
  if (auto it = made.find(key); it != made.end()) return it->second;
  const fs::path out = dir.path() / std::to_string(made.size());
  std::string command = "bash " + q(fs::path(HUB_SOURCE_DIR) / "scripts" / "pack-bundle.sh") + " " +
                        q(HUB_BUILD_DIR) + " " + q(out);
  if (!program.empty()) command += " --program " + q(program) + " --version " + version;
  run(command + " >/dev/null");
  const std::string v = version.empty() ? std::string(hub::base::kHubVersion) : version;
  return made[key] = out / ("ternvale-hub-" + v + "-linux-x86_64.tar.gz");
}

// The width of a PNG file, from its header.
int png_width(const fs::path& file) {
  const std::string data = read_all(file);
  if (data.size() < 24 || data.compare(1, 3, "PNG") != 0) return -1;
  const auto byte = [&](int i) { return static_cast<unsigned char>(data[16 + i]); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// The station's user as a new user is: a home (with a blank and a '$' in its path, which the
// launcher must quote), no APPDATA, no XDG variables, no display.
struct Station {
  hub::testing::TempDir dir;
  fs::path home = dir.path() / "a b$c";
  std::uint16_t port = hub::testing::free_tcp_port();
  // More of the environment, as "NAME=value" words for env.
  std::vector<std::string> extra_env;
  std::string output;  // of the last script run

  Station() { fs::create_directories(home); }
  ~Station() {
    for (int pid : running()) ::kill(pid, SIGKILL);
  }
  fs::path root() const { return home / ".local" / "lib" / "ternvale-hub"; }
  fs::path launcher() const { return home / ".local/share/applications" / (kId + ".desktop"); }
  fs::path autostart() const { return home / ".config/autostart" / (kId + ".desktop"); }
  fs::path icons() const { return home / ".local/share/icons/hicolor"; }
  fs::path data_dir() const { return home / ".local/share/TernvaleHub"; }
  fs::path log() const { return home / ".ternvale-hub" / "hub.log"; }
  fs::path program(const std::string& version) const {
    return root() / "versions" / version / "ternvale-hub";
  }

  std::string env() const {
    std::string e =
        "env -u APPDATA -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY "
        "-u DBUS_SESSION_BUS_ADDRESS -u SUDO_USER HOME=" +
        q(home) + " TERNVALE_WS_PORT=" + std::to_string(port);
    for (const auto& v : extra_env) e += " " + q(v);
    return e;
  }
  // Runs scripts/install.sh with `args`; gives its exit code, its output in `output`.
  int script(const std::string& args) {
    const fs::path out = dir.path() / "script.out";
    const int rc =
        std::system((env() + " bash " + q(fs::path(HUB_SOURCE_DIR) / "scripts" / "install.sh") +
                     " " + args + " >" + q(out) + " 2>&1")
                        .c_str());
    output = read_all(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // Starts a desktop entry as a desktop does.
  void launch(const fs::path& entry) {
    run(env() + " gio launch " + q(entry) + " >>" + q(dir.path() / "launched.out") + " 2>&1");
  }
  std::size_t listening() const {
    const std::string line = "WebSocket 服务已监听 127.0.0.1:" + std::to_string(port);
    const std::string text = read_all(log());
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  bool log_has(const std::string& text) const {
    return read_all(log()).find(text) != std::string::npos;
  }
  std::optional<std::string> hub_version() const {
    auto client = hub::testing::SimpleWsClient::connect(port, 10s);
    if (!client) return std::nullopt;
    auto info = client->request("1", R"({"id":"1","action":"hub.info"})", 10s);
    if (!info) return std::nullopt;
    return nlohmann::json::parse(*info)["data"]["version"].get<std::string>();
  }
  // The hubs running from any installed version.
  std::set<int> running() const {
    std::set<int> all;
    std::error_code ec;
    for (const auto& v : fs::directory_iterator(root() / "versions", ec)) {
      for (int pid : pids_running(v.path() / "ternvale-hub")) all.insert(pid);
    }
    return all;
  }
  bool stop_all() {
    for (int pid : running()) ::kill(pid, SIGTERM);
    return within(30s, [&] { return running().empty(); });
  }
  std::string current() const {
    std::error_code ec;
    return fs::read_symlink(root() / "current", ec).string();
  }
  std::set<std::string> versions() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / "versions", ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  // The Exec line both entries must have: the hub's own quoting of root/current/ternvale-hub.
  std::string exec_line(bool minimized) const {
    std::string line = hub::shell::autostart_exec_line(root() / "current" / "ternvale-hub");
    if (!minimized) line.resize(line.size() - (1 + hub::shell::kMinimizedArg.size()));
    return "\nExec=" + line + "\n";
  }
};

TEST(InstalledHub, LauncherAndAutostartStartItThroughCurrentAndUninstallKeepsTheData) {
  const fs::path bundle = packed_bundle();
  const std::string version(hub::base::kHubVersion);
  Station s;
  ASSERT_EQ(s.script(q(bundle)), 0) << s.output;
  EXPECT_EQ(s.current(), "versions/" + version);
  EXPECT_EQ(read_all(s.root() / "current" / "VERSION"), version + "\n");
  EXPECT_TRUE(fs::is_regular_file(s.root() / "current" / "libpdfium.so"));
  // What the user needs for devices is said.
  EXPECT_NE(s.output.find("--install-udev-rule"), std::string::npos) << s.output;

  const std::string entry = read_all(s.launcher());
  EXPECT_NE(entry.find(s.exec_line(false)), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + kId + "\n"), std::string::npos) << entry;
  for (int size : kIconSizes) {
    const auto icon = s.icons() / fmt::format("{}x{}", size, size) / "apps" / (kId + ".png");
    EXPECT_EQ(png_width(icon), size) << icon;
  }
  EXPECT_NE(read_all(s.icons() / "scalable" / "apps" / (kId + ".svg")).find("<svg"),
            std::string::npos);

  // The launcher starts the installed hub, which writes its autostart entry through current.
  s.launch(s.launcher());
  ASSERT_TRUE(within(60s, [&] { return s.listening() == 1; })) << read_all(s.log());
  EXPECT_EQ(pids_running(s.program(version)).size(), 1u);
  ASSERT_TRUE(within(10s, [&] { return fs::exists(s.autostart()); }));
  EXPECT_NE(read_all(s.autostart()).find(s.exec_line(true)), std::string::npos)
      << read_all(s.autostart());
  ASSERT_TRUE(s.stop_all());

  // The autostart entry starts it as well.
  s.launch(s.autostart());
  ASSERT_TRUE(within(60s, [&] { return s.listening() == 2; })) << read_all(s.log());
  EXPECT_EQ(pids_running(s.program(version)).size(), 1u);

  // The uninstall stops the running hub and takes everything but the data and the log.
  ASSERT_EQ(s.script("--uninstall"), 0) << s.output;
  EXPECT_TRUE(s.running().empty());
  EXPECT_EQ(pids_running(s.program(version)).size(), 0u);
  for (const auto& gone : {s.root(), s.launcher(), s.autostart(), s.icons() / "scalable"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (int size : kIconSizes) {
    EXPECT_FALSE(fs::exists(s.icons() / fmt::format("{}x{}", size, size)));
  }
  EXPECT_TRUE(fs::is_regular_file(s.data_dir() / "config.toml"));
  EXPECT_TRUE(fs::is_regular_file(s.log()));
}

// A small bundle for the script's own checks: a stand-in program, VERSION and the icons.
fs::path fake_bundle(const fs::path& work, const std::string& name, const std::string& version) {
  const fs::path staging = work / ("staging-" + name);
  fs::create_directories(staging / "share" / "icons");
  std::ofstream(staging / "ternvale-hub") << "#!/bin/sh\n";
  fs::permissions(staging / "ternvale-hub", fs::perms::owner_all, fs::perm_options::add);
  std::ofstream(staging / "VERSION") << version << "\n";
  fs::copy(HUB_ICON_DIR, staging / "share" / "icons" / "hicolor", fs::copy_options::recursive);
  fs::create_directories(staging / "share/icons/hicolor/scalable/apps");
  fs::copy_file(HUB_BRAND_SVG, staging / "share/icons/hicolor/scalable/apps" / (kId + ".svg"));
  return staging;
}

fs::path tar_of(const fs::path& staging) {
  const fs::path out = staging.string() + ".tar.gz";
  run("cd " + q(staging) + " && tar -czf " + q(out) + " -- *");
  return out;
}

TEST(InstalledHub, ReinstallsKeepTheNewAndThePreviousVersionOnly) {
  Station s;
  int step = 0;
  for (const char* v : {"0.1.1", "0.1.2", "0.1.3", "0.1.2"}) {
    const std::string name = std::to_string(++step);
    ASSERT_EQ(s.script(q(tar_of(fake_bundle(s.dir.path(), name, v)))), 0) << s.output;
    EXPECT_EQ(s.current(), std::string("versions/") + v);
  }
  // 0.1.1 went when 0.1.3 came; the same version again replaces its folder.
  EXPECT_EQ(s.versions(), (std::set<std::string>{"0.1.2", "0.1.3"}));
}

TEST(InstalledHub, ABundleThatIsNotOneChangesNothing) {
  Station s;
  ASSERT_EQ(s.script(q(tar_of(fake_bundle(s.dir.path(), "good", "0.2.0")))), 0) << s.output;
  const std::string launcher = read_all(s.launcher());
  struct Case {
    const char* name;
    std::function<void(const fs::path& staging)> change;
    const char* error;
  } cases[] = {
      {"garbage", [](const fs::path& st) { std::ofstream(st.string() + ".tar.gz") << "not a tar"; },
       "is not a hub bundle"},
      {"no-version", [](const fs::path& st) { fs::remove(st / "VERSION"); }, "is not a hub bundle"},
      {"climbing-version", [](const fs::path& st) { std::ofstream(st / "VERSION") << "../x\n"; },
       "is not a hub bundle"},
      {"link", [](const fs::path& st) { fs::create_symlink("/etc/passwd", st / "passwd"); },
       "not a regular file or folder"},
      {"no-program", [](const fs::path& st) { fs::remove(st / "ternvale-hub"); },
       "has no ternvale-hub program"},
      {"no-icons", [](const fs::path& st) { fs::remove_all(st / "share"); }, "icon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path staging = fake_bundle(s.dir.path(), c.name, "0.3.0");
    c.change(staging);
    const fs::path made = staging.string() + ".tar.gz";
    const fs::path bundle = fs::exists(made) ? made : tar_of(staging);
    EXPECT_NE(s.script(q(bundle)), 0);
    EXPECT_NE(s.output.find(c.error), std::string::npos) << s.output;
    EXPECT_EQ(s.current(), "versions/0.2.0");
    EXPECT_EQ(s.versions(), std::set<std::string>{"0.2.0"});
    EXPECT_EQ(read_all(s.launcher()), launcher);
  }
}

TEST(InstalledHub, TheUdevRuleIsPrintedWithTheScaleVendorsAsked) {
  Station s;
  ASSERT_EQ(s.script("--udev-rule 1A2b"), 0) << s.output;
  for (const char* line : {
           R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ENV{ID_USB_INTERFACES}=="*:07????:*")",
           R"(ATTR{idVendor}=="0a5f")",
           R"(KERNEL=="hidraw*", SUBSYSTEM=="hidraw", ATTRS{idVendor}=="0922")",
           R"(KERNEL=="hidraw*", SUBSYSTEM=="hidraw", ATTRS{idVendor}=="1a2b")",
       }) {
    EXPECT_NE(s.output.find(line), std::string::npos) << line << "\n" << s.output;
  }
  EXPECT_EQ(s.script("--udev-rule 12345"), 1);
  EXPECT_NE(s.output.find("not a USB vendor id"), std::string::npos) << s.output;
}

// Version A installed by the script updates itself to B; B never confirms itself (it is
// stopped each time before its health check) and its third start returns to A. After each step
// the launcher and the autostart entry start the version that is current.
TEST(InstalledHub, UpdatesAndRollsBackWhileTheLauncherAndAutostartFollow) {
  const fs::path a = packed_bundle(HUB_E2E_A, "0.1.14");
  const fs::path b = packed_bundle(HUB_E2E_B, "0.1.15");
  hub::update::test::MinisignCli key;
  hub::testing::FakeCloud server;
  Station s;
  ASSERT_EQ(s.script(q(a)), 0) << s.output;
  fs::create_directories(s.data_dir());
  std::ofstream(s.data_dir() / "update-settings.json")
      << R"({"autoUpdate": true, "fullAuto": true})";
  std::ofstream(s.dir.path() / "ca.pem") << server.ca_pem();
  s.extra_env = {"TERNVALE_E2E_RELEASE_URL=" + server.base_url(),
                 "TERNVALE_E2E_UPDATE_KEY=" + key.public_key(),
                 "TERNVALE_E2E_CA_FILE=" + (s.dir.path() / "ca.pem").string()};
  const std::string bundle_a = read_all(a);
  const std::string bundle_b = read_all(b);
  const auto entry = [&](const std::string& version, const std::string& file,
                         const std::string& bytes) {
    return nlohmann::json{
        {"version", version},
        {"platforms",
         {{"linux-x86_64", {{"url", server.base_url() + file}, {"signature", key.sign(bytes)}}}}}};
  };
  nlohmann::json manifest = entry("0.1.15", "/b.tar.gz", bundle_b);
  manifest["pub_date"] = "2026-12-01T08:00:00Z";
  manifest["rollback"] = entry("0.1.14", "/a.tar.gz", bundle_a);
  server.script(FakeAnswer{
      .target_prefix = "/downloads/kelvra-hub/latest.json", .body = manifest.dump(), .times = 0});
  server.script(FakeAnswer{.target_prefix = "/b.tar.gz", .body = bundle_b, .times = 0});
  server.script(FakeAnswer{.target_prefix = "/a.tar.gz", .body = bundle_a, .times = 0});
  const auto runs = [&](const std::string& version) {
    return s.hub_version() == version && pids_running(s.program(version)).size() == 1;
  };
  // `version` is current and the autostart entry its last start wrote goes through current.
  const auto settled_on = [&](const std::string& version) {
    EXPECT_EQ(s.current(), "versions/" + version);
    EXPECT_NE(read_all(s.autostart()).find(s.exec_line(true)), std::string::npos)
        << read_all(s.autostart());
  };

  // A from the launcher checks 30 s after its start, installs B and hands over to it.
  s.launch(s.launcher());
  ASSERT_TRUE(within(150s, [&] { return runs("0.1.15"); })) << read_all(s.log());
  settled_on("0.1.15");
  ASSERT_TRUE(s.stop_all());

  // The launcher starts B (its second start) ...
  s.launch(s.launcher());
  ASSERT_TRUE(within(60s, [&] { return runs("0.1.15"); })) << read_all(s.log());
  EXPECT_TRUE(s.log_has("新版本 v0.1.15 第 2 次启动，等待健康确认（上限 3 次）"));
  ASSERT_TRUE(s.stop_all());

  // ... and the autostart entry its third, which rolls back to A.
  s.launch(s.autostart());
  ASSERT_TRUE(within(60s, [&] { return s.log_has("回滚已启动，退出当前进程"); }))
      << read_all(s.log());
  ASSERT_TRUE(within(90s, [&] { return runs("0.1.14"); })) << read_all(s.log());
  settled_on("0.1.14");
  ASSERT_TRUE(s.stop_all());

  // The launcher now starts A.
  s.launch(s.launcher());
  ASSERT_TRUE(within(60s, [&] { return runs("0.1.14"); })) << read_all(s.log());
  EXPECT_TRUE(pids_running(s.program("0.1.15")).empty());
}

}  // namespace
}  // namespace hub::app::test
