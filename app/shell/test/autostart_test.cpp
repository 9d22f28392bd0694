/*
 * Checks the autostart entry from quoting to the file on disk, and the flag that a logon start
 * passes. The tests that touch files or the environment work in a TempHome and point
 * XDG_CONFIG_HOME into it, then read back what enable_autostart wrote. Tables of cases cover the
 * quoting, the state of the current link and the argument matching.
 */
#include "app/shell/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_env.hpp"

namespace hub::shell {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected values are raw literals, so they show the exact characters of the Exec value. In
// /x/back\slash the one backslash gets a second for the quoting, and doubling both gives four.
TEST(Autostart, ExecLineQuotesTheProgram) {
  struct Case {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/opt/hub/ternvale-hub", R"("/opt/hub/ternvale-hub" --minimized)"},
      {"/home/a b/hub", R"("/home/a b/hub" --minimized)"},
      // '$' and '"' are escaped for the shell-like rules, then every backslash is doubled.
      {"/x/$HOME\"q", R"("/x/\\$HOME\\"q" --minimized)"},
      {"/x/back\\slash", R"("/x/back\\\\slash" --minimized)"},
      {"/x/100%", R"("/x/100%%" --minimized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_exec_line(c.program), c.exec) << c.program;
}

TEST(Autostart, WritesTheEntryUnderXdgConfigHomeAndRewritesAHiddenOne) {
  hub::testing::TempHome home;
  const auto file = home.root() / "config" / "autostart" / "com.example.hub.desktop";
  home.env().set("XDG_CONFIG_HOME", (home.root() / "config").string());
  // This path lies outside a versions folder, so the entry is expected to name it unchanged.
  ASSERT_TRUE(enable_autostart("com.example.hub", "Kelvra Lumarok", "/opt/hub/ternvale-hub"));
  const std::string first = read_all(file);
  EXPECT_NE(first.find("Exec=\"/opt/hub/ternvale-hub\" --minimized\n"), std::string::npos);
  EXPECT_NE(first.find("Name=Kelvra Lumarok\n"), std::string::npos);
  EXPECT_NE(first.find("Hidden=false\n"), std::string::npos);

  // The temporary stream is closed at the end of the statement, so the hidden entry is on disk
  // before the next call.
  std::ofstream(file) << "[Desktop Entry]\nHidden=true\n";
  ASSERT_TRUE(enable_autostart("com.example.hub", "Kelvra Lumarok", "/opt/hub/ternvale-hub"));
  // Comparing the whole text shows that the file is replaced, not merged with the hidden entry.
  EXPECT_EQ(read_all(file), first);
}

// An installed hub runs from versions/<v>/ (/proc/self/exe resolves the link); its entry must
// go through `current`, or the next update or rollback removes the folder it names.
TEST(Autostart, AnInstalledProgramIsStartedThroughCurrent) {
  hub::testing::TempHome home;
  home.env().set("XDG_CONFIG_HOME", (home.root() / "config").string());
  const auto root = home.root() / "lib" / "ternvale-hub";
  const auto program = root / "versions" / "0.2.0" / "ternvale-hub";
  std::filesystem::create_directories(program.parent_path());
  // The older version's folder exists, so the second case has a link that resolves but leads to
  // another version, not a dangling one.
  std::filesystem::create_directories(root / "versions" / "0.1.9");
  std::ofstream(program) << "x";
  const auto quoted = [](const std::filesystem::path& p) { return "Exec=\"" + p.string() + "\""; };
  struct Case {
    const char* current;  // the link's target, or none
    std::filesystem::path exec;
  } cases[] = {
      {"versions/0.2.0", root / "current" / "ternvale-hub"},
      // Not the running version, or no link at all: the program's own path.
      {"versions/0.1.9", program},
      {nullptr, program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "no link");
    // Removes the link itself, not the folder it leads to, so no case inherits the link of the one
    // before; on the first round there is nothing to remove.
    std::filesystem::remove(root / "current");
    // The relative target is resolved from the link's own folder, so versions/0.2.0 means
    // root/versions/0.2.0.
    if (c.current) std::filesystem::create_directory_symlink(c.current, root / "current");
    ASSERT_TRUE(enable_autostart("com.example.hub", "Hub", program));
    EXPECT_NE(read_all(home.root() / "config" / "autostart" / "com.example.hub.desktop")
                  .find(quoted(c.exec) + " --minimized\n"),
              std::string::npos);
  }
}

TEST(Autostart, WithoutXdgConfigHomeItUsesDotConfig) {
  hub::testing::TempHome home;
  // Unset explicitly, so that a value from the environment running the tests cannot decide the
  // result.
  home.env().unset("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_dir(), home.home() / ".config" / "autostart");
  home.env().set("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
  EXPECT_EQ(autostart_dir(), home.home() / ".config" / "autostart");
}

TEST(Autostart, AFileWhereTheFolderMustBeIsAnError) {
  hub::testing::TempHome home;
  home.env().set("XDG_CONFIG_HOME", home.root().string());
  // autostart_dir() is now the path of a regular file, so creating the directory fails and
  // enable_autostart returns that error before writing an entry.
  std::ofstream(home.root() / "autostart") << "x";
  EXPECT_FALSE(enable_autostart("com.example.hub", "Hub", "/bin/hub"));
}

TEST(Autostart, MinimizedFlagIsOneExactArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool minimized;
  } cases[] = {
      {{"/bin/hub"}, false},
      {{"/bin/hub", "--minimized"}, true},
      {{"/bin/hub", "x", "--minimized", "y"}, true},
      {{"--minimized"}, true},  // the program path is compared too
      {{"/bin/hub", "--MINIMIZED"}, false},
      {{"/bin/hub", "-minimized"}, false},
      {{"/bin/hub", "--minimized=1"}, false},
  };
  for (const auto& c : cases) {
    // The vector has no closing null pointer, which works because the function reads exactly argc
    // elements.
    EXPECT_EQ(has_minimized_flag(static_cast<int>(c.argv.size()), c.argv.data()), c.minimized)
        << c.argv.back();
  }
}

}  // namespace
}  // namespace hub::shell
