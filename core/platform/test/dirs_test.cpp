#include "core/platform/dirs.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_env.hpp"

namespace hub::platform {
namespace {

TEST(HostName, EnvironmentThenSystem) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  const std::string system = buf[0] != '\0' ? std::string(buf) : "unknown";

  hub::testing::ScopedEnv env;
  env.set("COMPUTERNAME", "");
  env.set("HOSTNAME", "h");
  EXPECT_EQ(host_name(), "");  // set counts, even empty
  env.set("COMPUTERNAME", "pc\xff");
  EXPECT_EQ(host_name(), "h");  // not valid UTF-8: the next source
  env.unset("COMPUTERNAME");
  env.set("HOSTNAME", " 站 ");
  EXPECT_EQ(host_name(), " 站 ");
  env.unset("HOSTNAME");
  EXPECT_EQ(host_name(), system);
}

// In a UTS namespace of its own, so the machine's name can be changed for this child alone.
TEST(HostName, ARenamedMachineShowsItsNewNameWithinASecond) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("station-a", 9) != 0) ::_exit(77);
    // Far from any time this thread asked before the fork.
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
    int faults = 0;
    if (recent_system_host_name(t0) != "station-a") faults |= 1;
    if (::sethostname("station-b", 9) != 0) ::_exit(77);
    if (recent_system_host_name(t0 + std::chrono::seconds(1)) != "station-b") faults |= 2;
    if (system_host_name() != "station-b") faults |= 4;
    ::_exit(faults);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace of our own here";
  // 1: the first name, 2: the new one a second later, 4: the uncached call.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The download folder as xdg-user-dir reads it: the user-dirs file first, then the variable,
// then ~/Downloads; relative and unquoted values are not paths.
TEST(DownloadDir, UserDirsFileThenEnvironmentThenDownloads) {
  hub::testing::TempHome home;
  const auto config = home.root() / "config";
  std::filesystem::create_directories(config);
  home.env().set("XDG_CONFIG_HOME", config.string());
  home.env().unset("XDG_DOWNLOAD_DIR");
  const auto h = home.home();
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no user-dirs.dirs
    std::optional<std::string> env;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, h / "Downloads"},
      {"home-relative",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/elsewhere", h / "Téléchargements"},
      {"absolute, last one wins", "XDG_DOWNLOAD_DIR=\"/srv/a\"\n  XDG_DOWNLOAD_DIR=\"/srv/dl\"\n",
       std::nullopt, "/srv/dl"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt, h},
      {"relative value is no path", "XDG_DOWNLOAD_DIR=\"dl\"\n", "/env/dl", "/env/dl"},
      {"$HOMEX is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt, h / "Downloads"},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "$HOME/Inbox", h / "Inbox"},
      {"relative variable", std::nullopt, "Downloads2", h / "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config / "user-dirs.dirs");
    if (c.file) std::ofstream(config / "user-dirs.dirs") << *c.file;
    if (c.env) {
      home.env().set("XDG_DOWNLOAD_DIR", *c.env);
    } else {
      home.env().unset("XDG_DOWNLOAD_DIR");
    }
    EXPECT_EQ(download_dir(), c.want);
  }
}

}  // namespace
}  // namespace hub::platform
