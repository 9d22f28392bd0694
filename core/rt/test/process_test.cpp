// Child processes, with /bin/sh scripts as children.
#include "core/rt/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "core/rt/task.hpp"
#include "core/rt/test/rt_test_util.hpp"
#include "core/rt/timeout.hpp"
#include "testing/temp_env.hpp"

namespace hub::rt::test {
namespace {

// Sets only the command; the callers add pipes, environment or a grace where they need them.
ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

// Reads a pipe to its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string text;
  boost::system::error_code ec;
  // End of file is the normal end of this read and arrives as an error code. Redirecting it keeps
  // it from being thrown; any other error also just ends the text.
  co_await asio::async_read(pipe, asio::dynamic_buffer(text),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return text;
}

// Reads one line.
asio::awaitable<std::string> read_line(asio::posix::stream_descriptor& pipe) {
  std::string line;
  char c;
  // Reads byte by byte so that nothing after the newline is taken from the pipe; the next reader
  // finds the rest. A pipe that ends before a newline throws.
  while (co_await pipe.async_read_some(asio::buffer(&c, 1), asio::use_awaitable) == 1 &&
         c != '\n') {
    line += c;
  }
  co_return line;
}

// Signal 0 only asks whether the process exists. A zombie still does, so true means that the child
// has been reaped too.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class Processes : public ::testing::Test {
 protected:
  Process start(const ProcessOptions& o) {
    auto p = Process::spawn(rt_.executor(), o);
    if (!p) {
      ADD_FAILURE() << p.error().message;
      // There is no Process to return, so the whole test program ends here.
      std::abort();
    }
    return std::move(*p);
  }
  // Starts `setup; echo ready; script` and returns once the child has said "ready".
  Process start_ready(const std::string& script, const std::string& setup = ":") {
    ProcessOptions o = sh(setup + "; echo ready; " + script);
    o.out = Stdio::Pipe;
    Process p = start(o);
    // The word comes after the setup, so a trap set there is in place before the test sends any
    // signal.
    EXPECT_EQ(rt_.block_on(read_line(*p.stdout_pipe())), "ready");
    return p;
  }
  Runtime rt_{2, 1};
};

// One script with the status it must end in and the text of that status.
struct EndCase {
  const char* script;
  ExitStatus status;
  const char* text;
};

TEST_F(Processes, ExitStatusIsAValueWithItsText) {
  const EndCase cases[] = {
      {"exit 0", ExitStatus::exited(0), "exit code: 0"},
      {"exit 3", ExitStatus::exited(3), "exit code: 3"},
      {"exit 255", ExitStatus::exited(255), "exit code: 255"},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal: 15"},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal: 9"},
  };
  for (const auto& c : cases) {
    Process p = start(sh(c.script));
    const ExitStatus s = rt_.block_on(p.wait());
    EXPECT_EQ(s, c.status) << c.script;
    EXPECT_EQ(s.to_text(), c.text);
    EXPECT_EQ(s.success(), c.status == ExitStatus::exited(0));
    EXPECT_EQ(p.exit_status(), c.status);
    // The child can be reaped only once, so a second wait() has to answer from the stored status.
    EXPECT_EQ(rt_.block_on(p.wait()), c.status);  // again: the same value
  }
}

TEST_F(Processes, StderrTailKeepsTheLastBytesAndIsCompleteAtExit) {
  Process short_one = start(sh("echo oops >&2; exit 1"));
  rt_.block_on(short_one.wait());
  EXPECT_EQ(short_one.stderr_tail(), "oops\n");

  // The loop writes 8890 bytes: 10 lines of 7, 90 of 8 and 900 of 9. The size checks below need
  // kStderrTail to be no more than 16 bytes above that.
  Process long_one =
      start(sh("i=0; while [ $i -lt 1000 ]; do echo \"line $i\" >&2; i=$((i+1)); done"));
  rt_.block_on(long_one.wait());
  const std::string tail = long_one.stderr_tail();
  EXPECT_LE(tail.size(), kStderrTail);
  EXPECT_GE(tail.size(), kStderrTail - 16);
  EXPECT_TRUE(tail.ends_with("line 998\nline 999\n")) << tail.substr(tail.size() - 40);
}

TEST_F(Processes, StdinAndStdoutRoundTrip) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  Process p = start(o);
  // More than a pipe holds, so reading and writing must go on together.
  std::string sent;
  // 198890 bytes in all, about three times the 64 KiB that a Linux pipe holds by default.
  for (int i = 0; i < 20000; ++i) sent += "line " + std::to_string(i) + "\n";
  auto writer = [](Process& proc, const std::string& data) -> asio::awaitable<void> {
    co_await asio::async_write(*proc.stdin_pipe(), asio::buffer(data), asio::use_awaitable);
    // cat ends only when its input does. Without this, neither the reader nor the wait() below
    // would finish.
    proc.close_stdin();
  };
  std::promise<std::string> got;
  auto got_f = got.get_future();
  // The reader is a task of its own, started before the writer. Otherwise cat would block on its
  // full output, stop reading, and the writer would wait forever.
  spawn(rt_.executor(), [](Process& proc, std::promise<std::string> out) -> asio::awaitable<void> {
    out.set_value(co_await read_all(*proc.stdout_pipe()));
  }(p, std::move(got)));
  rt_.block_on(writer(p, sent));
  EXPECT_EQ(get_or_fail(got_f), sent);
  EXPECT_EQ(rt_.block_on(p.wait()), ExitStatus::exited(0));
  EXPECT_EQ(p.stderr_pipe(), nullptr);
}

TEST_F(Processes, EnvironmentAdditionsWorkingDirectoryAndClosedDescriptors) {
  hub::testing::TempDir dir;
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The test for the descriptor is built into the shell, so /proc/self is the child itself. The
  // number is the same as in the parent, where the file is still open.
  ProcessOptions o = sh("echo \"$HUB_RT_X|$HOME|$(pwd)\"; [ -e /proc/self/fd/" +
                        std::to_string(leaked) + " ] && echo leaked || echo closed");
  // HOME normally exists already, so it shows that an entry replaces an inherited value, while
  // HUB_RT_X shows a plain addition.
  o.env = {{"HUB_RT_X", "added"}, {"HOME", "/replaced"}};
  o.cwd = dir.path();
  o.out = Stdio::Pipe;
  Process p = start(o);
  const std::string out = rt_.block_on(read_all(*p.stdout_pipe()));
  ::close(leaked);
  EXPECT_EQ(out,
            "added|/replaced|" + std::filesystem::canonical(dir.path()).string() + "\nclosed\n");
  EXPECT_EQ(rt_.block_on(p.wait()), ExitStatus::exited(0));
}

TEST_F(Processes, StartFailuresAreValues) {
  hub::testing::TempDir dir;
  const auto file = dir.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    const char* message;
  };
  const Case cases[] = {
      {{"no-such-program-hub-rt"}, {}, "program not found: no-such-program-hub-rt"},
      {{(dir.path() / "missing").string()}, {}, "cannot start "},
      {{file.string()}, {}, "cannot start "},  // not executable
      {{}, {}, "no program given"},
      {{"sh", "-c", "true"}, file, "working directory not found: "},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    auto p = Process::spawn(rt_.executor(), o);
    ASSERT_FALSE(p) << c.message;
    // Only the start is compared, because the rest of some messages depends on the temporary path.
    EXPECT_TRUE(p.error().message.starts_with(c.message)) << p.error().message;
    EXPECT_TRUE(p.error().code);
  }
}

TEST_F(Processes, StopEndsACooperativeChildWithSigterm) {
  ManualClock clock;
  // exec puts sleep in the shell's place, so the signal goes to the program itself and no shell is
  // left in between.
  Process p = start_ready("exec sleep 100");
  // The manual clock never moves, so the grace cannot run out and the child must have ended by
  // SIGTERM alone.
  EXPECT_EQ(rt_.block_on(p.stop(10s, clock)), ExitStatus::signaled(SIGTERM));
}

TEST_F(Processes, StopKillsAChildIgnoringSigtermAfterTheGrace) {
  ManualClock clock;
  // An ignored signal stays ignored across exec, so sleep inherits the shell's deaf ear for
  // SIGTERM.
  Process p = start_ready("exec sleep 100", "trap '' TERM");
  std::promise<ExitStatus> stopped;
  auto f = stopped.get_future();
  spawn(rt_.executor(),
        [](Process& proc, Clock& c, std::promise<ExitStatus> out) -> asio::awaitable<void> {
          out.set_value(co_await proc.stop(5s, c));
        }(p, clock, std::move(stopped)));
  clock.wait_for_sleepers(1);                                // SIGTERM is out; the grace runs
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);  // it ignored SIGTERM
  clock.advance(5s);
  EXPECT_EQ(get_or_fail(f), ExitStatus::signaled(SIGKILL));
}

TEST_F(Processes, WaitIsCancellableAndTheChildRunsOn) {
  ManualClock clock;
  Process p = start(sh("exec sleep 100"));
  std::promise<std::expected<ExitStatus, TimedOut>> r;
  auto f = r.get_future();
  spawn(rt_.executor(), [](Process& proc, Clock& c, auto out) -> asio::awaitable<void> {
    out.set_value(co_await with_timeout(proc.wait(), 1s, c));
  }(p, clock, std::move(r)));
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_EQ(get_or_fail(f), std::unexpected(TimedOut{}));
  EXPECT_FALSE(p.exit_status());
  // Only the wait was given up. The child is still there, and the handle ends it when the test
  // returns.
  EXPECT_FALSE(pid_gone(p.pid()));
}

TEST_F(Processes, DroppedHandleKillsTheGroupAndReapsTheChild) {
  // Orphaned grandchildren come to this process, so their end can be awaited here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ProcessOptions o = sh("sleep 100 & echo $!; wait");
  o.out = Stdio::Pipe;
  pid_t child, grandchild;
  {
    Process p = start(o);
    child = p.pid();
    // The shell prints the pid of its background sleep, which the test could not learn otherwise.
    grandchild = std::stoi(rt_.block_on(read_line(*p.stdout_pipe())));
  }
  EXPECT_TRUE(pid_gone(child));  // killed and reaped: not even a zombie
  int status = 0;
  // Fails because the child was already reaped when its handle went.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
  // Blocks until the grandchild has ended. Its SIGKILL shows that the whole group was hit, not
  // just the shell.
  EXPECT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  // A child that has ended already is reaped once, by the watch, and dropping is quiet.
  Process done = start(sh("exit 4"));
  const pid_t done_pid = done.pid();
  EXPECT_EQ(rt_.block_on(done.wait()), ExitStatus::exited(4));
  { Process gone = std::move(done); }
  EXPECT_TRUE(pid_gone(done_pid));
}

// A dropped child with a finish grace ends on its own time; a successor can wait for it.
TEST_F(Processes, DroppedGracefulChildrenCanBeAwaitedUntilTheyHaveEnded) {
  // On SIGTERM the script takes 0.4 s more and then exits. A shell runs a trap only after its
  // foreground command returns, so the loop sleeps in steps of 0.05 s.
  const std::string finishing = "trap 'sleep 0.4; exit 0' TERM; while :; do sleep 0.05; done";
  pid_t pid;
  {
    ProcessOptions o = sh("echo ready; " + finishing);
    o.out = Stdio::Pipe;
    o.finish_grace = 5s;
    Process p = start(o);
    ASSERT_EQ(rt_.block_on(read_line(*p.stdout_pipe())), "ready");
    pid = p.pid();
  }
  EXPECT_FALSE(pid_gone(pid));  // still finishing when its handle is gone
  // The limit is far above the 0.4 s the script needs, so this returns because the child ended.
  rt_.block_on(dropped_children_ended(5000ms));
  EXPECT_TRUE(pid_gone(pid));

  // The wait is bounded: one that ignores SIGTERM outlives a short limit.
  {
    ProcessOptions o = sh("trap '' TERM; echo ready; exec sleep 100");
    o.out = Stdio::Pipe;
    o.finish_grace = 5s;
    Process p = start(o);
    ASSERT_EQ(rt_.block_on(read_line(*p.stdout_pipe())), "ready");
    pid = p.pid();
  }
  rt_.block_on(dropped_children_ended(200ms));
  EXPECT_FALSE(pid_gone(pid));
  // This child ignores SIGTERM and would use its whole grace of 5 s; the call must end it after
  // the shorter limit given here.
  finish_children(100ms);
  EXPECT_TRUE(pid_gone(pid));
}

TEST_F(Processes, TheForkPathStartsChildrenAsPosixSpawnDoes) {
  testing::TempDir dir;
  // Both settings go through the same checks, so directory, environment, descriptors, status and
  // start errors must not depend on die_with_parent.
  for (const bool die_with_parent : {false, true}) {
    ProcessOptions o = sh("echo \"$X $(pwd)\"; echo oops >&2; ls /proc/self/fd | wc -l; exit 3");
    o.env = {{"X", "seen"}};
    o.cwd = dir.path();
    o.out = Stdio::Pipe;
    o.die_with_parent = die_with_parent;
    Process p = start(o);
    EXPECT_EQ(rt_.block_on(read_line(*p.stdout_pipe())), "seen " + dir.path().string());
    // 0-2 and the descriptor ls opens to read the folder.
    EXPECT_EQ(rt_.block_on(read_line(*p.stdout_pipe())), "4") << die_with_parent;
    EXPECT_EQ(rt_.block_on(p.wait()), ExitStatus::exited(3));
    EXPECT_EQ(p.stderr_tail(), "oops\n");

    ProcessOptions missing = sh("");
    // No such path exists, so the failure must come back to the caller and not as a child that
    // exits at once.
    missing.argv = {"/nonexistent/tool"};
    missing.die_with_parent = die_with_parent;
    auto failed = Process::spawn(rt_.executor(), missing);
    ASSERT_FALSE(failed);
    missing.argv = {dir.path().string()};  // a folder: exec itself fails
    failed = Process::spawn(rt_.executor(), missing);
    ASSERT_FALSE(failed) << die_with_parent;
  }
}

TEST_F(Processes, AChildThatDiesWithItsParentIsKilledWhenTheSpawningThreadEnds) {
  ProcessOptions o = sh("exec sleep 100");
  o.die_with_parent = true;
  o.err = Stdio::Pipe;
  std::optional<Process> child;
  // The child belongs to a thread that ends right after the start. Nobody stops it or drops its
  // handle, so the SIGKILL below must come from the end of that thread.
  std::thread([&] { child.emplace(start(o)); }).join();
  EXPECT_EQ(rt_.block_on(child->wait()), ExitStatus::signaled(SIGKILL));
  // The stderr pipe can be handed to a reader that outlives the handle.
  auto pipe = child->take_stderr_pipe();
  ASSERT_TRUE(pipe);
  // The pipe was moved out by the first call, so there is nothing to take a second time.
  EXPECT_FALSE(child->take_stderr_pipe());
  child.reset();
  // The child is dead and wrote nothing, so the pipe still works without its handle and gives an
  // empty text.
  EXPECT_EQ(rt_.block_on(read_all(*pipe)), "");
}

TEST(RunCapture, CapturesShortToolsAndGivesUpAtTheLimit) {
  auto ok = run_capture({"sh", "-c", "echo hi; echo there >&2; exit 2"}, 30s);
  ASSERT_TRUE(ok);
  // Only standard output is in out; the line sent to stderr must not show up there.
  EXPECT_EQ(ok->out, "hi\n");
  EXPECT_EQ(ok->status, ExitStatus::exited(2));

  const auto start = std::chrono::steady_clock::now();
  // Output that came before the limit does not count: a tool that is cut off gives no result at
  // all.
  EXPECT_FALSE(run_capture({"sh", "-c", "echo partial; exec sleep 100"}, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // generous; the tool ran 100 s

  EXPECT_FALSE(run_capture({"no-such-program-hub-rt"}, 1s));
}

}  // namespace
}  // namespace hub::rt::test
