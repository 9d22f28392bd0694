#include "core/base/host_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/base/json_record.hpp"
#include "testing/temp_env.hpp"

namespace hub::base {
namespace {

using namespace std::chrono_literals;

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(HostInfoParse, OsRelease) {
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\r\n", "Plain"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"pretty_name=\"lower\"\nNAME=x\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_os_release(text), want) << text;
}

TEST(HostInfoParse, ProcStatAndLoad) {
  auto a = parse_proc_stat("cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->total, 1000u);  // guest time is already inside user time
  EXPECT_EQ(a->idle, 800u);
  auto b = parse_proc_stat("cpu  300 0 300 1100 100 0 0 0 0 0\n");
  ASSERT_TRUE(b);
  EXPECT_FLOAT_EQ(*cpu_percent_between(*a, *b), 50.0f);
  EXPECT_FALSE(cpu_percent_between(*a, *a));  // no time passed
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu  1 x 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu  1 2\n"));
}

TEST(HostInfoParse, Meminfo) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> used_total;
  };
  const Case cases[] = {
      {"MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n",
       std::pair<std::uint64_t, std::uint64_t>{750 * 1024, 1000 * 1024}},
      {"MemTotal: 100 kB\r\r\nMemAvailable: 400 kB\r\n",
       std::pair<std::uint64_t, std::uint64_t>{0, 100 * 1024}},  // more free than total
      {"MemTotal: 100 kB\n", std::nullopt},
      {"MemTotal: 12a kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"MemTotal: -1 kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"MemTotal: kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_meminfo(c.text);
    ASSERT_EQ(m.has_value(), c.used_total.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->used, c.used_total->first) << c.text;
      EXPECT_EQ(m->total, c.used_total->second) << c.text;
    }
  }
}

TEST(HostInfoCommand, OutcomesOfChildProcesses) {
  EXPECT_EQ(run_hidden_command("echo", {"a", "b"}, 10s), "a b\n");
  EXPECT_EQ(run_hidden_command("printf", {"x\\377y"}, 10s), "x\xEF\xBF\xBDy");
  EXPECT_FALSE(run_hidden_command("false", {}, 10s));
  EXPECT_FALSE(run_hidden_command("no-such-tool-of-the-hub", {}, 10s));
  // A hung tool is killed at the limit and gives nothing.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_hidden_command("sleep", {"30"}, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

class HostInfoCollect : public ::testing::Test {
 protected:
  HostInfoCollect() {
    env_.unset("COMPUTERNAME");
    env_.unset("HOSTNAME");
    sources_.os_release = {dir_.path() / "missing", dir_.path() / "os-release"};
    sources_.proc_stat = dir_.path() / "stat";
    sources_.meminfo = dir_.path() / "meminfo";
    sources_.cpu_sample = 1ms;
    // A hostname tool of our own, first on PATH.
    write(dir_.path() / "hostname", "#!/bin/sh\necho '  tool-host  '\n");
    ::chmod((dir_.path() / "hostname").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  hub::testing::TempDir dir_;
  hub::testing::ScopedEnv env_;
  HostSources sources_;
};

TEST_F(HostInfoCollect, EverySourceMissing) {
  ::unlink((dir_.path() / "hostname").c_str());
  env_.set("PATH", dir_.path().string());  // no hostname tool either
  HostInfo info = collect_host_info(sources_);
  EXPECT_EQ(info.os, "Linux");
  EXPECT_EQ(info.os_version, "");
  EXPECT_FALSE(info.cpu_percent);
  EXPECT_FALSE(info.mem_used_bytes);
  EXPECT_FALSE(info.mem_total_bytes);
  // Only the system's own name is left.
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  EXPECT_EQ(info.hostname, buf);
  EXPECT_EQ(to_json_text(HostInfo{"h", "Linux", "", std::nullopt, std::nullopt, std::nullopt}),
            R"({"hostname":"h","os":"Linux","os_version":"","cpu_percent":null,)"
            R"("mem_used_bytes":null,"mem_total_bytes":null})");
}

TEST_F(HostInfoCollect, SourcesPresent) {
  write(dir_.path() / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  write(dir_.path() / "stat", "cpu  1 0 1 8 0 0 0 0\n");
  write(dir_.path() / "meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  env_.set("COMPUTERNAME", "  station-7 ");
  HostInfo info = collect_host_info(sources_);
  EXPECT_EQ(info.os_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_FALSE(info.cpu_percent);  // the fixture does not move between samples
  EXPECT_EQ(info.mem_used_bytes, 1024u * 1024);
  EXPECT_EQ(info.mem_total_bytes, 2048u * 1024);
  EXPECT_EQ(info.hostname, "station-7");
}

TEST_F(HostInfoCollect, HostNameFallsThroughBlankVariablesToTheTool) {
  env_.set("COMPUTERNAME", "   ");
  EXPECT_EQ(collect_host_info(sources_).hostname, "tool-host");
  env_.set("HOSTNAME", "\tfrom-env\n");
  EXPECT_EQ(collect_host_info(sources_).hostname, "from-env");
}

TEST(HostInfoLive, ReadsThisMachine) {
  HostSources s;
  s.cpu_sample = 50ms;
  HostInfo info = collect_host_info(s);
  EXPECT_FALSE(info.os_version.empty());
  ASSERT_TRUE(info.mem_total_bytes);
  EXPECT_LE(*info.mem_used_bytes, *info.mem_total_bytes);
  if (info.cpu_percent) {
    EXPECT_GE(*info.cpu_percent, 0.0f);
    EXPECT_LE(*info.cpu_percent, 100.0f);
  }
}

}  // namespace
}  // namespace hub::base
