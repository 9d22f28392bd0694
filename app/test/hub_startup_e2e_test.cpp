// The real executable's start-up: its lines under the application's log target, a thread that
// cannot be created, and where an uncaught exception was thrown from.
#include <gtest/gtest.h>

#include "app/test/running_hub.hpp"

namespace hub::app::test {
namespace {

TEST(HubStartup, TheStartUpLinesGoUnderTheApplicationsTarget) {
  RunningHub hub;
  // Only the application's own target writes.
  hub.extra_env = {{"SPDLOG_LEVEL", "off,ternvale_lumarok=info"}};
  ASSERT_TRUE(hub.start("云同步线程启动"));
  const std::string log = read_all(hub.log_path);
  for (const char* line : {"Lumarok 启动，版本 v", "配置加载完成：setup_done=false，已配对=false",
                           "WebSocket 服务线程启动", "云同步线程启动"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// With a stack limit no thread stack fits in, every thread creation fails.
TEST(HubStartup, AThreadThatCannotBeCreatedEndsWithTheSpawnLineAndExit101) {
  RunningHub hub;
  hub.program = "/bin/sh";
  hub.extra_args = {"-c", "ulimit -s 17179869184 && exec \"$0\"", HUB_EXECUTABLE};
  ASSERT_TRUE(hub.start("failed to spawn thread"));
  ASSERT_TRUE(eventually([&] { return hub.process->exit_status().has_value(); }));
  EXPECT_EQ(*hub.process->exit_status(), hub::rt::ExitStatus::exited(101))
      << hub.process->stderr_tail();
  const std::string log = read_all(hub.log_path);
  EXPECT_NE(
      log.find("ERROR panic: failed to spawn thread: Resource temporarily unavailable（位置 "),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("未知"), std::string::npos) << log;
}

TEST(HubStartup, AnUncaughtExceptionIsLoggedWithWhereItWasThrown) {
  for (const char* where : {"main", "thread"}) {
    SCOPED_TRACE(where);
    RunningHub probe;
    probe.program = HUB_PANIC_PROBE;
    probe.extra_args = {where};
    ASSERT_TRUE(probe.start("panic: probe gave up"));
    ASSERT_TRUE(eventually([&] { return probe.process->exit_status().has_value(); }));
    EXPECT_EQ(probe.process->exit_status()->to_text(), "signal: 6");
    const std::string log = read_all(probe.log_path);
    EXPECT_NE(log.find("app/test/panic_probe.cpp:12:0）"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace hub::app::test
