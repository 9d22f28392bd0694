// The real executable as a desktop program: one instance per data directory, the autostart
// entry, and the GLib loop ending on SIGINT as on SIGTERM, headless; then on a private Xvfb:
// the hidden window whose page still runs, close hiding it, a second launch showing it.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/test/running_hub.hpp"
#include "core/rt/timeout.hpp"
#include "testing/xvfb.hpp"

namespace hub::app::test {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HubShell, SecondLaunchWakesTheFirstAndEndsBeforeReadingTheConfiguration) {
  RunningHub hub;
  ASSERT_TRUE(hub.start());
  const std::string config_before = read_all(hub.config_path);
  const auto mtime_before = std::filesystem::last_write_time(hub.config_path);

  hub::rt::ProcessOptions o;
  o.argv = {HUB_EXECUTABLE, "--minimized"};
  o.env = {{"APPDATA", hub.home.appdata().string()},
           {"HOME", hub.home.home().string()},
           {"TERNVALE_WS_PORT", std::to_string(hub.port)}};
  auto second = hub::rt::Process::spawn(hub.runtime.executor(), o);
  ASSERT_TRUE(second) << second.error().message;
  auto status = hub.runtime.block_on(second->wait());
  EXPECT_EQ(status.to_text(), "exit code: 0") << second->stderr_tail();

  const std::string wake = "重复启动：已唤起正在运行的 Lumarok 窗口，本实例退出";
  ASSERT_TRUE(eventually([&] { return read_all(hub.log_path).find(wake) != std::string::npos; }))
      << read_all(hub.log_path);
  const std::string log = read_all(hub.log_path);
  // Both wrote their banner; only the first read the configuration.
  EXPECT_EQ(count(log, "Lumarok 启动，版本"), 2u) << log;
  EXPECT_EQ(count(log, "配置加载完成"), 1u) << log;
  EXPECT_EQ(count(log, "WebSocket 服务已监听"), 1u) << log;
  EXPECT_EQ(read_all(hub.config_path), config_before);
  EXPECT_EQ(std::filesystem::last_write_time(hub.config_path), mtime_before);

  // The first still answers.
  auto client = hub::testing::SimpleWsClient::connect(hub.port, 10s);
  ASSERT_TRUE(client) << client.error();
  auto info = client->request("1", R"({"id":"1","action":"hub.info"})", 10s);
  ASSERT_TRUE(info) << info.error();
}

TEST(HubShell, WritesItsAutostartEntryAndEndsWithZeroOnSigint) {
  RunningHub hub;
  hub.extra_env.push_back({"XDG_CONFIG_HOME", (hub.home.root() / "xdg").string()});
  ASSERT_TRUE(hub.start());
  const auto entry = hub.home.root() / "xdg" / "autostart" / "com.kelvra.lumarok.desktop";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }));
  const std::string text = read_all(entry);
  EXPECT_NE(text.find("Exec=\"" + std::filesystem::canonical(HUB_EXECUTABLE).string() +
                      "\" --minimized\n"),
            std::string::npos)
      << text;

  hub.process->signal(SIGINT);
  auto status = hub.runtime.block_on(hub.process->wait());
  EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
}

// A stop that arrives while the services are still starting waits for the loop and ends the
// hub as cleanly as one that comes later.
TEST(HubShell, SigtermDuringStartUpStillEndsWithZero) {
  for (int round = 0; round < 3; ++round) {
    RunningHub hub;
    ASSERT_TRUE(hub.start("Lumarok 启动，版本"));
    hub.process->signal(SIGTERM);
    auto status = hub.runtime.block_on(hub.process->wait());
    EXPECT_EQ(status.to_text(), "exit code: 0") << hub.process->stderr_tail();
  }
}

}  // namespace
}  // namespace hub::app::test

// The same program on a private Xvfb: the window, its page and the tray.
namespace hub::app::test {
namespace {

constexpr const char* kTitle = "Kelvra Lumarok";

struct DisplayHub {
  std::optional<hub::testing::Xvfb> xvfb;
  RunningHub hub;

  ::testing::AssertionResult start(std::vector<std::string> args = {}) {
    if (!xvfb) {
      auto x = hub::testing::Xvfb::start();
      if (!x) return ::testing::AssertionFailure() << x.error();
      xvfb.emplace(std::move(*x));
    }
    hub.extra_env = {{"DISPLAY", xvfb->display()},
                     {"SPDLOG_LEVEL", "debug"},
                     {"NO_AT_BRIDGE", "1"},
                     {"XDG_CONFIG_HOME", (hub.home.root() / "xdg").string()}};
    hub.extra_args = std::move(args);
    return hub.start();
  }
  bool viewable() { return hub::testing::x_window_viewable(xvfb->display(), kTitle); }
  // The window exists (mapped or not) and stays unmapped for a while.
  bool stays_hidden() {
    for (int i = 0; i < 25; ++i) {
      if (viewable()) return false;
      std::this_thread::sleep_for(40ms);
    }
    return true;
  }
  std::string log() { return read_all(hub.log_path); }
  // The page came up and said so (the shell's loop is running by then).
  bool page_ready() {
    return eventually(
        [&] { return log().find("UI 命令 cmd_mark_app_ready") != std::string::npos; });
  }
  bool answers() {
    auto client = hub::testing::SimpleWsClient::connect(hub.port, 10s);
    return client && client->request("1", R"({"id":"1","action":"hub.info"})", 10s).has_value();
  }
  std::string stop_with(int sig) {
    hub.process->signal(sig);
    auto status = hub.runtime.block_on(hub.process->wait());
    return status.to_text() + " " + hub.process->stderr_tail();
  }
};

TEST(HubShellDisplay, MinimizedStaysHiddenYetItsPageRefreshesAndSignalsReady) {
  DisplayHub d;
  ASSERT_TRUE(d.start({"--minimized"}));
  ASSERT_TRUE(eventually([&] {
    return d.log().find("UI 命令 cmd_mark_app_ready") != std::string::npos;
  })) << d.log();
  const std::string log = d.log();
  EXPECT_LT(log.find("UI 命令 cmd_get_hub_info"), log.find("UI 命令 cmd_mark_app_ready")) << log;
  EXPECT_TRUE(d.stays_hidden());
  // No tray host on this display: said once.
  EXPECT_EQ(count(log, "没有可用的系统托盘"), 1u) << log;
  EXPECT_EQ(d.stop_with(SIGTERM).substr(0, 12), "exit code: 0");
}

TEST(HubShellDisplay, FirstRunShowsTheWindowCloseHidesAndASecondLaunchShowsItAgain) {
  DisplayHub d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(eventually([&] { return d.viewable(); })) << d.log();

  // The close button only hides; the service goes on.
  ASSERT_TRUE(hub::testing::x_request_close(d.xvfb->display(), kTitle));
  ASSERT_TRUE(eventually([&] { return !d.viewable(); }));
  EXPECT_TRUE(d.answers());
  EXPECT_FALSE(d.hub.process->exit_status());

  hub::rt::ProcessOptions o;
  o.argv = {HUB_EXECUTABLE, "--minimized"};
  o.env = {{"APPDATA", d.hub.home.appdata().string()},
           {"HOME", d.hub.home.home().string()},
           {"DISPLAY", d.xvfb->display()},
           {"NO_AT_BRIDGE", "1"},
           {"TERNVALE_WS_PORT", std::to_string(d.hub.port)}};
  auto second = hub::rt::Process::spawn(d.hub.runtime.executor(), o);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(d.hub.runtime.block_on(second->wait()).to_text(), "exit code: 0")
      << second->stderr_tail();
  EXPECT_TRUE(eventually([&] { return d.viewable(); })) << d.log();

  EXPECT_EQ(d.stop_with(SIGTERM).substr(0, 12), "exit code: 0");
}

TEST(HubShellDisplay, AfterSetupEveryStartLeavesTheWindowHidden) {
  DisplayHub d;
  ASSERT_TRUE(d.start({"--minimized"}));
  ASSERT_TRUE(d.page_ready()) << d.log();
  EXPECT_EQ(d.stop_with(SIGTERM).substr(0, 12), "exit code: 0");
  std::string config = read_all(d.hub.config_path);
  const auto at = config.find("setup_done = false");
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, 18, "setup_done = true");
  std::ofstream(d.hub.config_path, std::ios::trunc) << config;

  std::filesystem::remove(d.hub.log_path);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(eventually([&] {
    return d.log().find("UI 命令 cmd_mark_app_ready") != std::string::npos;
  })) << d.log();
  EXPECT_TRUE(d.stays_hidden());
  EXPECT_EQ(d.stop_with(SIGTERM).substr(0, 12), "exit code: 0");
}

}  // namespace
}  // namespace hub::app::test
