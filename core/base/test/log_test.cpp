#include "core/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <regex>
#include <thread>

#include "core/base/test/log_test_support.hpp"
#include "testing/fresh_process.hpp"
#include "testing/temp_env.hpp"

namespace hub::log::test {
namespace {

namespace fs = std::filesystem;

using hub::testing::in_fresh_process;

std::string startup_line_tail() {
  return "  INFO 日志系统已启动，日志文件：" + log_file_path().string();
}

// A private home with SPDLOG_LEVEL set as given (nullopt: unset).
class LogHome {
 public:
  explicit LogHome(const std::optional<std::string>& level) {
    if (level) {
      home_.env().set("SPDLOG_LEVEL", *level);
    } else {
      home_.env().unset("SPDLOG_LEVEL");
    }
  }
  fs::path root() const { return home_.root(); }
  fs::path dir() const { return home_.home() / ".ternvale-hub"; }
  std::string text() const { return read_file(dir() / "hub.log"); }
  std::vector<std::string> lines() const { return split_lines(text()); }

  // The messages other than the start-up line, each line checked against the binding format.
  std::vector<std::string> messages() const {
    static const std::regex format(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (TRACE|DEBUG| INFO| WARN|ERROR) (.*))");
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, format)) << line;
      if (line.substr(19) != startup_line_tail()) out.push_back(m[2]);
    }
    return out;
  }

 private:
  testing::TempHome home_;
};

TEST(InitLogging, WritesTheBindingLineFormat) {
  in_fresh_process([] {
    EXPECT_TRUE(debug_logging());
    LogHome home(std::nullopt);
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(init_logging().has_value());
    auto& config = get("config");
    config.debug("hidden");
    config.info("hello {}", 42);
    config.warn("careful");
    config.error("broken");
    config.critical("fatal");
    config.log(spdlog::level::off, "never");
    spdlog::info("through the default logger");

    const std::string text = home.text();
    ASSERT_TRUE(text.ends_with('\n'));
    const auto lines = split_lines(text);
    const std::vector<std::string> tails = {
        startup_line_tail(), "  INFO hello 42", "  WARN careful",
        " ERROR broken",     " ERROR fatal",    "  INFO through the default logger",
    };
    ASSERT_EQ(lines.size(), tails.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(19), tails[i]);
      // The first 19 characters read back as the local time of the event.
      std::tm tm{};
      std::istringstream in(lines[i].substr(0, 19));
      in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
      ASSERT_FALSE(in.fail()) << lines[i];
      tm.tm_isdst = -1;
      const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
      EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), at) << lines[i];
      EXPECT_LE(at, std::chrono::system_clock::now()) << lines[i];
    }
  });
}

TEST(InitLogging, LoggersFromBeforeAndAfterInitShareTheOutputs) {
  in_fresh_process([] {
    LogHome home("info,early=warn,late=debug");
    auto& early = get("early");
    early.error("before init");
    ASSERT_TRUE(init_logging().has_value());
    early.info("below its directive");
    early.warn("early after init");
    get("late").debug("late debug");
    get("other").debug("other debug");
    EXPECT_EQ(home.messages(), (std::vector<std::string>{"early after init", "late debug"}));
  });
}

struct FilterCase {
  std::optional<std::string> env;
  std::vector<std::string> written;
};

TEST(InitLogging, FilterComesFromSpdlogLevel) {
  const std::vector<std::string> by_default = {"config info", "config warn", "ws info", "ws warn"};
  const FilterCase cases[] = {
      {std::nullopt, by_default},
      {"debug", {"config debug", "config info", "config warn", "ws debug", "ws info", "ws warn"}},
      {"garbage", by_default},
      {"debug,garbage", by_default},
      {"info,config=trace,ws=off", {"config trace", "config debug", "config info", "config warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    in_fresh_process([&] {
      LogHome home(c.env);
      ASSERT_TRUE(init_logging().has_value());
      for (std::string target : {"config", "ws"}) {
        auto& logger = get(target);
        logger.trace("{} trace", target);
        logger.debug("{} debug", target);
        logger.info("{} info", target);
        logger.warn("{} warn", target);
      }
      EXPECT_EQ(home.messages(), c.written);
    });
  }
}

TEST(InitLogging, ConsoleShowsOnlyWarningsAndErrors) {
  in_fresh_process([] {
    LogHome home("trace");
    const fs::path console = home.root() / "console.txt";
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    const auto init = init_logging();
    auto& ws = get("ws");
    ws.trace("t");
    ws.debug("d");
    ws.info("i");
    ws.warn("w");
    ws.error("e");
    ws.critical("c");
    diag_log("diag");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(init.has_value()) << init.error();

    const auto file_lines = home.lines();
    ASSERT_EQ(file_lines.size(), 8u);
    // The same lines, byte for byte, as hub.log has for them.
    EXPECT_EQ(split_lines(read_file(console)),
              (std::vector<std::string>{file_lines[4], file_lines[5], file_lines[6]}));
    EXPECT_EQ(file_lines[6].substr(19), " ERROR c");
  });
}

struct DiagCase {
  std::optional<std::string> env;
  bool on;
  bool written;
};

TEST(InitLogging, DiagLogFollowsTheSwitchAndTheFilter) {
  const DiagCase cases[] = {
      {std::nullopt, true, true},     {std::nullopt, false, false},   {"trace", false, false},
      {"info,diag=off", true, false}, {"warn,diag=info", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + (c.on ? " on" : " off"));
    in_fresh_process([&] {
      LogHome home(c.env);
      ASSERT_TRUE(init_logging().has_value());
      set_debug_logging(c.on);
      EXPECT_EQ(debug_logging(), c.on);
      // Taken as it is, never as a format string.
      diag_log("printer {} status 0x{:x}");
      const auto expected = c.written ? std::vector<std::string>{"printer {} status 0x{:x}"}
                                      : std::vector<std::string>{};
      EXPECT_EQ(home.messages(), expected);
    });
  }
}

TEST(InitLogging, OneEventIsOneValidLine) {
  in_fresh_process([] {
    LogHome home(std::nullopt);
    ASSERT_TRUE(init_logging().has_value());
    auto& ws = get("ws");
    ws.info("{}", "a\nERROR fake");
    ws.warn("{}", std::string_view("bad \xff\xfe end"));
    ws.info("{}", "\x1b[31mred\r");
    const auto lines = home.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].substr(19), "  INFO a\\nERROR fake");
    EXPECT_EQ(lines[2].substr(19), "  WARN bad \xef\xbf\xbd\xef\xbf\xbd end");
    EXPECT_EQ(lines[3].substr(19), "  INFO \\x1b[31mred\\r");
    // Readers of hub.log get the file back as valid UTF-8, line for line.
    auto tail = read_log_tail(10);
    ASSERT_TRUE(tail.has_value()) << tail.error();
    EXPECT_EQ(*tail, lines);
  });
}

TEST(InitLogging, ConcurrentThreadsWriteWholeLines) {
  in_fresh_process([] {
    constexpr int kLines = 3000;
    LogHome home(std::nullopt);
    ASSERT_TRUE(init_logging().has_value());
    auto writer = [](char id) {
      auto& logger = get(std::string("thread-") + id);
      for (int i = 0; i < kLines; ++i) logger.info("{} {:05} {}", id, i, std::string(40, id));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    const std::regex whole("([ab]) (\\d{5}) ([ab]){40}");
    std::map<char, int> next;
    const auto messages = home.messages();
    ASSERT_EQ(messages.size(), 2u * kLines);
    for (const auto& m : messages) {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(m, parts, whole) && parts[1] == parts[3]) << m;
      ASSERT_EQ(std::stoi(parts[2]), next[m[0]]++) << m;
    }
  });
}

// Loggers are looked up without a lock while others are being added: every thread finds one
// logger per target, the one it was made as, at the level the filter gives its name.
TEST(InitLogging, LoggersLookedUpWhileOthersAreAddedAreOnePerTarget) {
  in_fresh_process([] {
    LogHome home(std::string("info,added-7=debug"));
    ASSERT_TRUE(init_logging().has_value());
    constexpr int kTargets = 64;
    constexpr int kThreads = 8;
    std::vector<std::vector<spdlog::logger*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        // Each thread walks the targets from another start, so new ones appear in every order.
        for (int k = 0; k < kTargets; ++k) {
          const int target = (k + t * 8) % kTargets;
          spdlog::logger& l = get("added-" + std::to_string(target));
          seen[t].push_back(&l);
          EXPECT_EQ(l.name(), "added-" + std::to_string(target));
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int k = 0; k < kTargets; ++k) {
        EXPECT_EQ(seen[t][k], &get("added-" + std::to_string((k + t * 8) % kTargets)));
      }
    }
    EXPECT_EQ(get("added-7").level(), spdlog::level::debug);
    EXPECT_EQ(get("added-8").level(), spdlog::level::info);
  });
}

TEST(InitLogging, SecondCallFailsAndLeavesTheLogAlone) {
  in_fresh_process([] {
    LogHome home(std::nullopt);
    ASSERT_TRUE(init_logging().has_value());
    const auto again = init_logging();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with("初始化日志失败: ")) << again.error();
    get("ws").info("still here");
    EXPECT_EQ(home.messages(), std::vector<std::string>{"still here"});
  });
}

TEST(InitLogging, StartupFailuresInstallNothing) {
  in_fresh_process([] {
    LogHome home(std::nullopt);
    fs::create_directories(home.dir().parent_path());
    write_file(home.dir(), "a file where the log directory goes");
    auto r = init_logging();
    ASSERT_FALSE(r.has_value());
    const std::string mkdir_prefix = "创建日志目录失败 " + home.dir().string() + ": ";
    EXPECT_TRUE(r.error().starts_with(mkdir_prefix) && r.error().size() > mkdir_prefix.size())
        << r.error();

    fs::remove(home.dir());
    fs::create_directories(home.dir() / "hub.log");
    r = init_logging();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "打开日志文件失败 " + home.dir().string() + ": Is a directory");

    fs::remove(home.dir() / "hub.log");
    ASSERT_TRUE(init_logging().has_value());
    EXPECT_EQ(home.lines().size(), 1u);
  });
}

TEST(InitLogging, StartupRotationAtTheRealLimit) {
  for (std::uint64_t size : {kLogSizeLimit, kLogSizeLimit + 1}) {
    SCOPED_TRACE(size);
    in_fresh_process([size] {
      LogHome home(std::nullopt);
      fs::create_directories(home.dir());
      write_file(home.dir() / "hub.log.1", "old copy\n");
      write_file(home.dir() / "hub.log", "");
      fs::resize_file(home.dir() / "hub.log", size);  // sparse
      ASSERT_TRUE(init_logging().has_value());
      // Either rotated at start-up or by the first line: the big file moved exactly once and
      // the start-up line opens the new hub.log.
      EXPECT_EQ(fs::file_size(home.dir() / "hub.log.1"), size);
      EXPECT_EQ(read_file(home.dir() / "hub.log.2"), "old copy\n");
      EXPECT_FALSE(fs::exists(home.dir() / "hub.log.3"));
      const auto lines = home.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(19), startup_line_tail());
    });
  }
}

struct TimeCase {
  std::string tz;
  std::int64_t unix_ms;
  std::string local;
};

TEST(FormatLocalTime, UsesTheZoneOfTz) {
  const TimeCase cases[] = {
      {"UTC", 1709622489750, "2024-03-05 07:08:09"},
      {"Asia/Shanghai", 1709622489750, "2024-03-05 15:08:09"},
      {"America/New_York", 1704067200000, "2023-12-31 19:00:00"},  // EST
      {"America/New_York", 1719835200000, "2024-07-01 08:00:00"},  // EDT
      {"UTC", -500, "1969-12-31 23:59:59"},  // before 1970 the second still rounds down
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set("TZ", c.tz);
    const auto instant =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(c.unix_ms));
    EXPECT_EQ(format_local_time(instant), c.local) << c.tz << " " << c.unix_ms;
  }
}

TEST(HubHomeDir, FollowsHomeThenUserprofile) {
  testing::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("USERPROFILE", "/u");
  EXPECT_EQ(log_file_path(), fs::path("/h/.ternvale-hub/hub.log"));
  env.set("HOME", "");  // set, though empty: relative to the working directory
  EXPECT_EQ(hub_home_dir(), fs::path(".ternvale-hub"));
  EXPECT_EQ(log_file_path(), fs::path(".ternvale-hub/hub.log"));
  env.unset("HOME");
  EXPECT_EQ(log_file_path(), fs::path("/u/.ternvale-hub/hub.log"));
}

struct TailCase {
  std::string content;
  std::size_t lines;
  std::vector<std::string> tail;
};

class ReadLogTailTest : public ::testing::Test {
 protected:
  fs::path log() const { return home_.home() / ".ternvale-hub" / "hub.log"; }
  testing::TempHome home_;
};

TEST_F(ReadLogTailTest, ReturnsTheLastLinesInFileOrder) {
  const TailCase cases[] = {
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc\n", 0, {}},
      {"a\nb\nc\n", 10, {"a", "b", "c"}},
      {"a\r\nb\r\n", 5, {"a", "b"}},
      {"a\nlast", 5, {"a", "last"}},
      {"x\ry\nz\r", 5, {"x\ry", "z\r"}},  // only a CR right before LF goes
      {"\n\n", 5, {"", ""}},
      {"", 5, {}},
      {"中文\n", 1, {"中文"}},
      // A line caught mid-write: its cut character goes, the rest reads.
      {"a\n\xe4\xb8", 5, {"a"}},
      {"a\nb\xe4", 5, {"a", "b"}},
      {"a\n\xf0\x9f\x98", 5, {"a"}},
      {"a\n\xc3", 5, {"a"}},
  };
  fs::create_directories(log().parent_path());
  for (const auto& c : cases) {
    write_file(log(), c.content);
    auto tail = read_log_tail(c.lines);
    ASSERT_TRUE(tail.has_value()) << tail.error();
    EXPECT_EQ(*tail, c.tail) << ::testing::PrintToString(c.content) << " " << c.lines;
  }
}

// A long file is read from its end in pieces: lines across piece boundaries, multi-byte
// characters cut by them, and more lines than one piece holds.
TEST_F(ReadLogTailTest, ReadsTheTailOfALongFileAsTheWholeFileReads) {
  std::string content;
  std::vector<std::string> all;
  for (int i = 0; content.size() < (std::size_t{3} << 20); ++i) {
    std::string line = "[2025-01-02] 第 " + std::to_string(i) + " 行 " + std::string(i % 97, 'x');
    if (i % 5 == 0) line += "\r";
    all.push_back(i % 5 == 0 ? line.substr(0, line.size() - 1) : line);
    content += line + "\n";
  }
  fs::create_directories(log().parent_path());
  for (const std::string& end :
       {std::string(), std::string("half \xe4\xb8"), std::string("tail")}) {
    write_file(log(), content + end);
    std::vector<std::string> want = all;
    if (!end.empty()) want.push_back(end == "tail" ? "tail" : "half ");
    for (std::size_t n : {std::size_t{1}, std::size_t{500}, std::size_t{5000}, std::size_t{40000},
                          want.size(), want.size() + 10}) {
      auto tail = read_log_tail(n);
      ASSERT_TRUE(tail.has_value()) << tail.error();
      const std::size_t first = want.size() > n ? want.size() - n : 0;
      EXPECT_EQ(*tail, std::vector<std::string>(want.begin() + static_cast<std::ptrdiff_t>(first),
                                                want.end()))
          << n;
    }
  }
}

TEST_F(ReadLogTailTest, ReportsWhatCannotBeRead) {
  const std::string prefix = "读取日志失败 " + log().string() + ": ";
  auto missing = read_log_tail(5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), prefix + "No such file or directory");

  fs::create_directories(log());
  auto directory = read_log_tail(5);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), prefix + "Is a directory");

  fs::remove(log());
  write_file(log(), "fine\nbroken \xff\n");
  auto invalid = read_log_tail(1);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with(prefix) && invalid.error().size() > prefix.size())
      << invalid.error();

  // Only a cut sequence at the very end is forgiven: a stray continuation byte or a cut
  // character before the last line end still fails.
  for (std::string bad : {"a\x80", "a\xe4\xb8\nb\n", "a\xe4\xb8\xad\xad"}) {
    write_file(log(), bad);
    EXPECT_FALSE(read_log_tail(5).has_value()) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace hub::log::test
