/*
 * Runs real programs through spawn_detached: a shell script writes its own stdin target, session,
 * parent and open descriptors to a file, which the test polls for and compares with its own
 * process, and a program that cannot start must come back as an error text.
 */
#include "core/rt/detached.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_env.hpp"

namespace hub::rt {
namespace {

std::string read_when_there(const std::filesystem::path& p) {
  // At most 500 polls of 10 ms, about 5 s. If the file never comes, the stream does not open and
  // the text is empty.
  for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SpawnDetached, OwnSessionNullStdioNoInheritedDescriptors) {
  testing::TempDir dir;
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // not close-on-exec: must still not reach the program
  const auto out = dir.path() / "out";
  // The report is written under a .tmp name and then renamed, so the polled path never shows a
  // half-written one.
  const std::string script =
      "{ readlink /proc/$$/fd/0; ps -o sid= -p $$; echo $PPID; ls -l /proc/$$/fd; } > '" +
      out.string() + ".tmp' 2>&1; mv '" + out.string() + ".tmp' '" + out.string() + "'";
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", script}));
  const std::string text = read_when_there(out);
  std::istringstream lines(text);
  std::string stdin_target, sid, ppid;
  lines >> stdin_target >> sid >> ppid;
  EXPECT_EQ(stdin_target, "/dev/null");
  struct stat st {};
  ASSERT_EQ(::fstat(leak[0], &st), 0);
  // Linux shows a pipe descriptor as pipe:[inode], so the inode found through leak[0] is the text
  // to search for.
  EXPECT_EQ(text.find("pipe:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << text;
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  EXPECT_NE(std::stol(ppid), static_cast<long>(::getpid()));
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(SpawnDetached, AProgramThatCannotStartIsReported) {
  const auto r = spawn_detached({"/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(spawn_detached({}));
}

}  // namespace
}  // namespace hub::rt
