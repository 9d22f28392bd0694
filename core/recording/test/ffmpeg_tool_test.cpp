/*
 * Checks in what order places are searched for an ffmpeg program, how a search path is split, and
 * when a program that was found must be probed again. The lookup tables run on FakeMachine, whose
 * map and set answer the questions about variables and files. The KeptFfmpeg tests run a real
 * shell script instead, which TERNVALE_FFMPEG points to, and count how often it was started. The
 * kept result outlives a single lookup, so the expected counts depend on the order of calls within
 * a test.
 */
#include "core/recording/ffmpeg_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "core/rt/runtime.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A machine of named files and environment variables.
struct FakeMachine {
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  std::optional<fs::path> program_dir = fs::path("/opt/hub");

  ToolLookupEnv env() const {
    ToolLookupEnv e;
    // Both callbacks hold `this`, so the machine must outlive the returned value. They read the
    // live containers, while program_dir is copied and a later change to it needs a new env().
    e.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Compares the exact spelling without normalising, so the working folder's program has to be
    // listed as "./ffmpeg" to be found.
    e.is_file = [this](const fs::path& p) { return files.contains(p.string()); };
    e.program_dir = program_dir;
    e.fixed_paths = {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
    return e;
  }
};

TEST(FfmpegCandidates, SearchOrderAndOverride) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    Paths want;
  };
  // Files are given in no meaningful order; `want` is ordered. With PATH "/a:/b:/c" and programs
  // in /b and /c, /a misses, /b hits and /c is not reached. With "/opt/hub:/b" the first hit is
  // already listed as a local path, so it adds nothing, yet it still stops the walk before /b.
  const Case cases[] = {
      {"nothing anywhere", {{"PATH", "/a:/b"}}, {}, {}},
      {"override wins alone",
       {{"TERNVALE_FFMPEG", "/x/ff"}, {"PATH", "/a"}},
       {"/x/ff", "/a/ffmpeg", "/opt/hub/ffmpeg"},
       {"/x/ff"}},
      {"override naming nothing is ignored",
       {{"TERNVALE_FFMPEG", "/x/none"}, {"PATH", "/a"}},
       {"/a/ffmpeg"},
       {"/a/ffmpeg"}},
      {"local, then first PATH hit, then fixed",
       {{"PATH", "/a:/b:/c"}},
       {"/opt/hub/resources/ffmpeg", "/opt/hub/ffmpeg", "/b/ffmpeg", "/c/ffmpeg",
        "/usr/bin/ffmpeg"},
       {"/opt/hub/resources/ffmpeg", "/opt/hub/ffmpeg", "/b/ffmpeg", "/usr/bin/ffmpeg"}},
      {"first PATH hit repeating a local path ends the walk",
       {{"PATH", "/opt/hub:/b"}},
       {"/opt/hub/ffmpeg", "/b/ffmpeg"},
       {"/opt/hub/ffmpeg"}},
      {"fixed path also on PATH is listed once",
       {{"PATH", "/usr/bin"}},
       {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"},
       {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}},
      {"an empty entry is the working folder", {{"PATH", ":/b"}}, {"./ffmpeg"}, {"./ffmpeg"}},
      {"PATH unset", {}, {"/usr/local/bin/ffmpeg"}, {"/usr/local/bin/ffmpeg"}},
  };
  for (const Case& c : cases) {
    FakeMachine m{c.vars, c.files};
    EXPECT_EQ(ffmpeg_candidates(m.env()), c.want) << c.name;
  }
}

TEST(FfmpegCandidates, DescribeListsLocalPathsAndCandidates) {
  // The third member keeps its default, so the local paths lie under /opt/hub. PATH names /a,
  // where no file exists, which leaves the bundled program as the one candidate.
  FakeMachine m{{{"PATH", "/a"}}, {"/opt/hub/ffmpeg"}};
  EXPECT_EQ(describe_ffmpeg_candidates(m.env()),
            "bundled[/opt/hub/resources/ffmpeg:miss,/opt/hub/ffmpeg:hit] "
            "candidates[/opt/hub/ffmpeg]");
  m.files.clear();
  EXPECT_EQ(describe_ffmpeg_candidates(m.env()),
            "bundled[/opt/hub/resources/ffmpeg:miss,/opt/hub/ffmpeg:miss] candidates[none]");
  m.program_dir.reset();
  EXPECT_EQ(describe_ffmpeg_candidates(m.env()), "bundled[] candidates[none]");
}

TEST(SearchPathSplitting, UnixAndWindowsRules) {
  using V = std::vector<std::string>;
  // The empty entry between two colons must survive, because the candidate search reads it as the
  // working folder. For the same reason an empty string gives one empty entry, not an empty list.
  EXPECT_EQ(split_search_path("/a::/b"), (V{"/a", "", "/b"}));
  EXPECT_EQ(split_search_path(""), (V{""}));
  // Quotes shield a semicolon from splitting and are then dropped, even when they stand in the
  // middle of an entry as in the next check.
  EXPECT_EQ(split_windows_search_path(R"(C:\a;"C:\b;c";;D:\e)"),
            (V{R"(C:\a)", R"(C:\b;c)", "", R"(D:\e)"}));
  EXPECT_EQ(split_windows_search_path(R"(C:\"x"y)"), (V{R"(C:\xy)"}));
}

// A stand-in that answers "-version" unless the file "broken" sits beside it, and counts its
// probes in "probes".
class CountingFfmpeg {
 public:
  // An override that names an existing file is the sole candidate, so an ffmpeg installed on the
  // test machine can't stand in when this script fails.
  CountingFfmpeg() {
    write("");
    env_.set("TERNVALE_FFMPEG", program().string());
  }
  fs::path program() const { return dir_.path() / "ffmpeg"; }
  // Rewrites the program, `padding` making it another file of another size.
  void write(const std::string& padding) {
    const std::string d = dir_.path().string();
    // The script adds its line to "probes" before it looks for "broken", so failed probes are
    // counted too. The padding sits behind a '#' and changes just the size. The temporary stream
    // closes at the end of the statement, which matters because Linux refuses to execute a file
    // still open for writing.
    std::ofstream(program()) << "#!/bin/sh\necho >> '" << d << "/probes'\n[ -e '" << d
                             << "/broken' ] && exit 1\nexit 0\n# " << padding << "\n";
    ::chmod(program().c_str(), 0755);
  }
  // Leaves the program file itself alone, so its size and modification time still match what a
  // kept result was based on.
  void set_broken(bool broken) {
    if (broken) {
      std::ofstream(dir_.path() / "broken") << "";
    } else {
      fs::remove(dir_.path() / "broken");
    }
  }
  int probes() const {
    std::ifstream in(dir_.path() / "probes");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  // Declared before env_, so it is destroyed after it: the folder is still there when the
  // variable's guard ends.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

class KeptFfmpeg : public ::testing::Test {
 protected:
  std::optional<fs::path> lookup() { return runtime_.block_on(find_kept_working_ffmpeg()); }
  rt::Runtime runtime_{2, 2};
  CountingFfmpeg ffmpeg_;
};

TEST_F(KeptFfmpeg, OneProbeServesLaterAndConcurrentLookups) {
  // All four are started before the first result is awaited, so lookups can overlap while nothing
  // is kept yet.
  std::vector<std::future<std::optional<fs::path>>> lookups;
  for (int i = 0; i < 4; ++i) {
    lookups.push_back(boost::asio::co_spawn(runtime_.executor(), find_kept_working_ffmpeg(),
                                            boost::asio::use_future));
  }
  for (auto& f : lookups) EXPECT_EQ(f.get(), ffmpeg_.program());
  EXPECT_EQ(lookup(), ffmpeg_.program());
  // Five lookups have run by now, four concurrent and one later, and they share a single start of
  // the script.
  EXPECT_EQ(ffmpeg_.probes(), 1);
  // The uncached lookup of one-off runs still probes every time.
  EXPECT_EQ(runtime_.block_on(find_working_ffmpeg()), ffmpeg_.program());
  EXPECT_EQ(ffmpeg_.probes(), 2);
}

// A changed file, a distrusted one, another candidate or a failed probe: the next lookup
// probes again; a failure is never kept.
TEST_F(KeptFfmpeg, ProbesAgainWhenWhatItFoundMayNoLongerHold) {
  ASSERT_EQ(lookup(), ffmpeg_.program());
  ASSERT_EQ(ffmpeg_.probes(), 1);

  ffmpeg_.write("a longer file");
  EXPECT_EQ(lookup(), ffmpeg_.program());
  EXPECT_EQ(ffmpeg_.probes(), 2);
  // Same size, other modification time.
  const auto t = fs::last_write_time(ffmpeg_.program());
  fs::last_write_time(ffmpeg_.program(), t - std::chrono::hours(1));
  EXPECT_EQ(lookup(), ffmpeg_.program());
  EXPECT_EQ(ffmpeg_.probes(), 3);

  // The file is the same, but a start failed: it may have broken meanwhile.
  ffmpeg_.set_broken(true);
  // The script would fail now, but the unchanged file lets the kept answer stand without a probe;
  // the count stays at 3.
  EXPECT_EQ(lookup(), ffmpeg_.program());
  distrust_kept_ffmpeg();
  EXPECT_EQ(lookup(), std::nullopt);
  // Probes 4 and 5 are these two failures. Had the first been kept, the count would stop at 4.
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_EQ(ffmpeg_.probes(), 5);
  ffmpeg_.set_broken(false);
  EXPECT_EQ(lookup(), ffmpeg_.program());
  EXPECT_EQ(ffmpeg_.probes(), 6);

  {
    CountingFfmpeg other;  // takes over TERNVALE_FFMPEG while it lives
    EXPECT_EQ(lookup(), other.program());
    EXPECT_EQ(other.probes(), 1);
  }
  // The first program's file has not changed since probe 6, but the other candidate was looked up
  // in between, so coming back costs probe 7.
  EXPECT_EQ(lookup(), ffmpeg_.program());
  EXPECT_EQ(ffmpeg_.probes(), 7);
}

}  // namespace
}  // namespace hub::recording
