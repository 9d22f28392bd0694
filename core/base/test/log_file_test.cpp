#include "core/base/log_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/base/test/log_test_support.hpp"
#include "testing/temp_env.hpp"

namespace hub::log::test {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "logs"; }
  fs::path file(std::string_view name) const { return dir() / name; }

  std::shared_ptr<LogFileState> open(std::uint64_t limit) {
    auto state = open_hub_log(dir(), limit);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    return state ? *state : nullptr;
  }

  void write(LogFileState& state, std::string_view bytes) {
    auto n = write_hub_log(state, bytes);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, bytes.size());
  }

  // Puts each named file in place with its own name as content.
  void make_copies(std::initializer_list<std::string_view> names) {
    fs::create_directories(dir());
    for (auto name : names) write_file(file(name), name);
  }

  std::vector<std::string> present() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_;
};

TEST_F(LogFileTest, OpenCreatesTheDirectoryAndCountsWhatIsThere) {
  auto fresh = open(100);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes_written(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file("hub.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fresh.reset();

  write_file(file("hub.log"), "earlier line\n");
  auto again = open(100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes_written(), 13u);
  write(*again, "next\n");
  EXPECT_EQ(read_file(file("hub.log")), "earlier line\nnext\n");
  EXPECT_EQ(again->bytes_written(), 18u);
}

TEST_F(LogFileTest, OpenFailsWhereAFileOrDirectoryIsInTheWay) {
  write_file(tmp_.path() / "logs", "a file where the directory goes");
  EXPECT_FALSE(open_hub_log(dir(), 100).has_value());
  fs::remove(tmp_.path() / "logs");
  fs::create_directories(file("hub.log"));
  auto state = open_hub_log(dir(), 100);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), std::errc::is_a_directory);
}

struct BoundaryCase {
  std::size_t first, second;
  bool rotates;
};

TEST_F(LogFileTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const BoundaryCase cases[] = {
      {5, 5, false},  // exactly the limit
      {5, 6, true},   // one byte more
      {10, 1, true},  // full file, any line
      {1, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair(c.first, c.second)));
    fs::remove_all(dir());
    auto state = open(10);
    ASSERT_TRUE(state);
    const std::string a(c.first, 'a'), b(c.second, 'b');
    write(*state, a);
    write(*state, b);
    if (c.rotates) {
      EXPECT_EQ(read_file(file("hub.log.1")), a);
      EXPECT_EQ(read_file(file("hub.log")), b);
      EXPECT_EQ(state->bytes_written(), c.second);
    } else {
      EXPECT_FALSE(fs::exists(file("hub.log.1")));
      EXPECT_EQ(read_file(file("hub.log")), a + b);
      EXPECT_EQ(state->bytes_written(), c.first + c.second);
    }
    EXPECT_FALSE(fs::exists(file(".hub-log-rotate.tmp")));
  }
}

TEST_F(LogFileTest, OverlongLineGoesWholeIntoAnEmptyFile) {
  auto state = open(10);
  ASSERT_TRUE(state);
  const std::string big(25, 'x');
  write(*state, big);
  EXPECT_EQ(read_file(file("hub.log")), big);
  EXPECT_FALSE(fs::exists(file("hub.log.1")));
  write(*state, "next\n");
  EXPECT_EQ(read_file(file("hub.log.1")), big);
  EXPECT_EQ(read_file(file("hub.log")), "next\n");
}

TEST_F(LogFileTest, FileAtTheLimitRotatesOnTheFirstLine) {
  make_copies({});
  write_file(file("hub.log"), std::string(10, 'o'));
  auto state = open(10);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->bytes_written(), 10u);
  write(*state, "first\n");
  EXPECT_EQ(read_file(file("hub.log")), "first\n");
  EXPECT_EQ(read_file(file("hub.log.1")), std::string(10, 'o'));
}

TEST_F(LogFileTest, RotationShiftsCopiesAcrossGaps) {
  make_copies({"hub.log", "hub.log.2"});
  rotate_hub_logs(dir(), 5);
  EXPECT_EQ(present(), (std::vector<std::string>{"hub.log.1", "hub.log.3"}));
  EXPECT_EQ(read_file(file("hub.log.1")), "hub.log");
  EXPECT_EQ(read_file(file("hub.log.3")), "hub.log.2");
}

TEST_F(LogFileTest, RotationDropsTheOldestOfFourCopies) {
  make_copies({"hub.log", "hub.log.1", "hub.log.2", "hub.log.3", "hub.log.4"});
  rotate_hub_logs(dir(), 5);
  EXPECT_EQ(present(),
            (std::vector<std::string>{"hub.log.1", "hub.log.2", "hub.log.3", "hub.log.4"}));
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(read_file(file("hub.log." + std::to_string(n))),
              n == 1 ? "hub.log" : "hub.log." + std::to_string(n - 1));
  }
}

TEST_F(LogFileTest, RotationKeepsAsManyFilesAsAsked) {
  const std::pair<std::size_t, std::vector<std::string>> cases[] = {
      {0, {"hub.log", "hub.log.1", "hub.log.2"}},
      {1, {"hub.log", "hub.log.1", "hub.log.2"}},
      {2, {"hub.log.1", "hub.log.2"}},  // hub.log.2 was never one of the kept names
      {3, {"hub.log.1", "hub.log.2"}},
  };
  for (const auto& [kept, after] : cases) {
    fs::remove_all(dir());
    make_copies({"hub.log", "hub.log.1", "hub.log.2"});
    rotate_hub_logs(dir(), kept);
    EXPECT_EQ(present(), after) << kept;
    if (kept >= 2) {
      EXPECT_EQ(read_file(file("hub.log.1")), "hub.log") << kept;
    }
  }
}

// After a rotation that could not open hub.log again, later lines only retry the open: the
// copies moved once and must not move on every line.
TEST_F(LogFileTest, FailedReopenIsRetriedWithoutShiftingAgain) {
  auto state = open(10);
  ASSERT_TRUE(state);
  write(*state, "0123456789");
  // Every move of the rotation is blocked and hub.log cannot be opened: directories stand
  // where files go and files where directories go.
  fs::remove(file("hub.log"));
  fs::create_directory(file("hub.log"));
  write_file(file("hub.log.1"), "c1");
  fs::create_directory(file("hub.log.2"));
  write_file(file("hub.log.3"), "c3");
  fs::create_directory(file("hub.log.4"));

  // The line goes to the parking file, which is already gone.
  write(*state, "lost\n");
  EXPECT_TRUE(fs::is_directory(file("hub.log")));
  EXPECT_FALSE(fs::exists(file(".hub-log-rotate.tmp")));

  // With every obstacle gone a second rotation would move each copy up by one.
  fs::remove(file("hub.log"));
  for (std::string_view n : {"hub.log.2", "hub.log.4"}) {
    fs::remove(file(n));
    write_file(file(n), std::string("c") + n.back());
  }
  write(*state, "back\n");
  EXPECT_EQ(read_file(file("hub.log")), "back\n");
  for (char n : {'1', '2', '3', '4'}) {
    EXPECT_EQ(read_file(file(std::string("hub.log.") + n)), std::string("c") + n) << n;
  }
  EXPECT_EQ(state->bytes_written(), 5u);

  // Back to normal: the count starts from the new file and the next full file rotates.
  write(*state, "more\n");
  EXPECT_EQ(read_file(file("hub.log")), "back\nmore\n");
  write(*state, "x\n");
  EXPECT_EQ(read_file(file("hub.log.1")), "back\nmore\n");
  EXPECT_EQ(read_file(file("hub.log.2")), "c1");
}

TEST_F(LogFileTest, ConcurrentWritersKeepLinesWholeAcrossRotations) {
  constexpr int kLines = 2000;
  auto state = open(40'000);
  ASSERT_TRUE(state);
  auto writer = [&](char id) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = fmt::format("{} {:05} {}\n", id, i, std::string(20, id));
      (void)write_hub_log(*state, line);
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();

  const std::regex whole("([ab]) \\d{5} ([ab]){20}");
  std::map<char, std::vector<int>> seen;
  for (std::string name : {"hub.log.3", "hub.log.2", "hub.log.1", "hub.log"}) {
    const std::string text = read_file(file(name));
    EXPECT_LE(text.size(), 40'000u) << name;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
    for (const auto& line : split_lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole) && m[1] == m[2]) << name << ": " << line;
      seen[line[0]].push_back(std::stoi(line.substr(2, 5)));
    }
  }
  EXPECT_FALSE(fs::exists(file("hub.log.4")));
  for (char id : {'a', 'b'}) {
    ASSERT_EQ(seen[id].size(), static_cast<std::size_t>(kLines)) << id;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[id][i], i) << id;
  }
}

}  // namespace
}  // namespace hub::log::test
