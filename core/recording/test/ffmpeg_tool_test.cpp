#include "core/recording/ffmpeg_tool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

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
    e.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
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
  EXPECT_EQ(split_search_path("/a::/b"), (V{"/a", "", "/b"}));
  EXPECT_EQ(split_search_path(""), (V{""}));
  EXPECT_EQ(split_windows_search_path(R"(C:\a;"C:\b;c";;D:\e)"),
            (V{R"(C:\a)", R"(C:\b;c)", "", R"(D:\e)"}));
  EXPECT_EQ(split_windows_search_path(R"(C:\"x"y)"), (V{R"(C:\xy)"}));
}

}  // namespace
}  // namespace hub::recording
