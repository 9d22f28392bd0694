#include "core/rt/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace hub::rt {

namespace {

// Only async-signal-safe calls from here on: the hub has many threads.
[[noreturn]] void run_grandchild(char* const* argv, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    const int err = errno;
    (void)!write(report, &err, sizeof err);
    _exit(127);
  }
  // Everything else closes on exec; the report pipe then tells the parent it worked.
  if (close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  fcntl(report, F_SETFD, FD_CLOEXEC);
  execv(argv[0], argv);
  const int err = errno;
  (void)!write(report, &err, sizeof err);
  _exit(127);
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (child == 0) {
    close(pipe_fds[0]);
    setsid();
    // The session leader leaves at once: the program is no child of ours and gets no terminal.
    const pid_t grandchild = fork();
    if (grandchild == 0) run_grandchild(args.data(), pipe_fds[1]);
    if (grandchild < 0) {
      const int err = errno;
      (void)!write(pipe_fds[1], &err, sizeof err);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = read(pipe_fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof err))
    return std::unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace hub::rt
