// The real executable as a desktop program: one instance per data directory, the autostart
// entry, and the GLib loop ending on SIGINT as on SIGTERM. Headless here (no display).
#include <gtest/gtest.h>
#include <signal.h>

#include "app/test/running_hub.hpp"
#include "core/rt/timeout.hpp"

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

}  // namespace
}  // namespace hub::app::test
