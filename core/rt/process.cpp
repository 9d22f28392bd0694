// Child processes: posix_spawn (the child leads a new process group, gets default signal
// dispositions and an empty mask, and keeps only fds 0-2), exit watched through a pidfd.
#include "core/rt/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/rt/detail/event.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/timeout.hpp"

extern char** environ;

namespace hub::rt {

namespace asio = boost::asio;
using boost::system::error_code;

std::string ExitStatus::to_text() const {
  return (kind == Kind::Exited ? "exit code: " : "signal: ") + std::to_string(value);
}

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;  // the parent's pipe ends
};

SpawnError spawn_error(int err, std::string message) {
  return SpawnError{std::error_code(err, std::generic_category()), std::move(message)};
}

ExitStatus from_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

// The leader may have left its group; then it alone is signalled.
void signal_group(pid_t pid, int sig) {
  if (::kill(-pid, sig) == -1 && errno == ESRCH) ::kill(pid, sig);
}

// Reaps a child known to have exited (or about to, after SIGKILL).
ExitStatus reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r == -1 && errno == EINTR);
  // Only someone else reaping our child (ECHILD) gets here without a status.
  return r == pid ? from_wait_status(status) : ExitStatus::exited(-1);
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(const std::string& name, const char* path) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Pipe ends for the child must not sit on 0-2, or one dup2 could overwrite another's source.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(above_stdio(p[0]));
  write_end = UniqueFd(above_stdio(p[1]));
  return read_end.get() >= 0 && write_end.get() >= 0;
}

// fork + exec for what posix_spawn cannot do (the parent-death signal). Between fork and exec
// the child makes only async-signal-safe calls; an exec failure comes back as errno through a
// close-on-exec pipe.
struct ForkPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd = nullptr;
  int stdio_fd[3] = {-1, -1, -1};  // what goes onto 0..2; -1: keep
  bool null_fd[3] = {false, false, false};
  pid_t parent = 0;
};

[[noreturn]] void child_after_fork(const ForkPlan& plan, int report_fd) {
  auto fail = [&](int err) {
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent is gone already
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    int src = plan.stdio_fd[fd];
    if (plan.null_fd[fd]) {
      src = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (src < 0) fail(errno);
    }
    if (src >= 0 && ::dup2(src, fd) < 0) fail(errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  // Everything above 2 goes, except the report pipe (close-on-exec).
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  ::execve(plan.program, plan.argv, plan.envp);
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

int fork_exec(const ForkPlan& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    ::close(report[0]);
    child_after_fork(plan, report[1]);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof err) {
    reap(pid);
    return err;
  }
  return 0;
}

struct SpawnSetup {
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The child's environment: the parent's, with the additions replacing same-named entries;
// `path` is the PATH the program is looked up in.
std::vector<std::string> child_environment(const ProcessOptions& o, const char*& path) {
  std::vector<std::string> env;
  path = nullptr;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : o.env) replaced = replaced || k == name;
    if (!replaced) {
      env.emplace_back(entry);
      if (name == "PATH") path = *e + 5;
    }
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  for (const auto& [k, v] : o.env) {
    if (k == "PATH") path = v.c_str();
  }
  return env;
}

// The three standard streams: the parent's pipe ends go into `child`, the child's into
// `child_ends`, and the spawn's file actions set them up.
std::optional<SpawnError> set_up_stdio(const ProcessOptions& o, SpawnSetup& setup, Child& child,
                                       UniqueFd (&child_ends)[3]) {
  const Stdio modes[3] = {o.in, o.out, o.err};
  UniqueFd* parent_ends[3] = {&child.in, &child.out, &child.err};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        ::posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                           fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
      case Stdio::Tail: {
        const bool ok = fd == 0 ? make_pipe(child_ends[fd], *parent_ends[fd])
                                : make_pipe(*parent_ends[fd], child_ends[fd]);
        if (!ok) return spawn_error(errno, "cannot make a pipe");
        ::posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
        break;
      }
    }
  }
  // Descriptors opened elsewhere without O_CLOEXEC must not leak into the child either.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (o.cwd) ::posix_spawn_file_actions_addchdir_np(&setup.actions, o.cwd->c_str());
  return std::nullopt;
}

// A process group of its own, no blocked signals, every signal at its default.
void set_up_signals(SpawnSetup& setup) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
}

// Starts the program; the error number of a failed start, else 0.
int launch(const ProcessOptions& o, const std::string& program, SpawnSetup& setup,
           const UniqueFd (&child_ends)[3], std::vector<std::string>& env, pid_t& pid) {
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (!o.die_with_parent) {
    return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         envp.data());
  }
  const Stdio modes[3] = {o.in, o.out, o.err};
  ForkPlan plan{program.c_str(), argv.data(), envp.data()};
  plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
  plan.parent = ::getpid();
  for (int fd = 0; fd < 3; ++fd) {
    plan.null_fd[fd] = modes[fd] == Stdio::Null;
    plan.stdio_fd[fd] = child_ends[fd].get();
  }
  return fork_exec(plan, pid);
}

std::optional<SpawnError> bad_options(const ProcessOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return spawn_error(EINVAL, "no program given");
  if (o.in == Stdio::Tail || o.out == Stdio::Tail) {
    return spawn_error(EINVAL, "a tail is kept for stderr only");
  }
  return std::nullopt;
}

std::optional<SpawnError> missing_directory(const ProcessOptions& o) {
  std::error_code ec;
  if (o.cwd && !std::filesystem::is_directory(*o.cwd, ec)) {
    return spawn_error(ENOTDIR, "working directory not found: " + o.cwd->string());
  }
  return std::nullopt;
}

std::expected<Child, SpawnError> start_child(const ProcessOptions& o) {
  if (auto bad = bad_options(o)) return std::unexpected(std::move(*bad));
  const char* path = nullptr;
  std::vector<std::string> env = child_environment(o, path);
  const auto program = find_program(o.argv[0], path);
  if (!program) return std::unexpected(spawn_error(ENOENT, "program not found: " + o.argv[0]));
  if (auto missing = missing_directory(o)) return std::unexpected(std::move(*missing));

  SpawnSetup setup;
  Child child;
  UniqueFd child_ends[3];
  if (auto failed = set_up_stdio(o, setup, child, child_ends)) {
    return std::unexpected(std::move(*failed));
  }
  set_up_signals(setup);
  const int rc = launch(o, *program, setup, child_ends, env, child.pid);
  if (rc != 0) {
    return std::unexpected(spawn_error(rc, "cannot start " + o.argv[0] + ": " + std::strerror(rc)));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    signal_group(child.pid, SIGKILL);
    reap(child.pid);
    return std::unexpected(
        spawn_error(err, "cannot watch " + o.argv[0] + ": " + std::strerror(err)));
  }
  child.pidfd = UniqueFd(pidfd);
  return child;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// ---- Process ----

struct detail::ProcessState {
  ProcessState(const asio::any_io_executor& ex, pid_t p, int pid_fd, int err_fd)
      : strand(asio::make_strand(ex)), pid(p), pidfd(strand, pid_fd), err(strand) {
    if (err_fd >= 0) {
      set_nonblocking(err_fd);
      err.assign(err_fd);
    }
  }

  void signal(int sig) {
    std::lock_guard lk(mu);
    // Once reaped, the pid (and group id) may belong to someone else.
    if (!status) signal_group(pid, sig);
  }

  void reap_exited() {
    std::lock_guard lk(mu);
    if (!status) status = reap(pid);
  }

  bool reaped() const {
    std::lock_guard lk(mu);
    return status.has_value();
  }

  // Strand only. Reads what stderr holds now; false once it is closed.
  bool drain_tail() {
    char buf[4096];
    for (int round = 0; round < 64; ++round) {  // bounded: a flood cannot hold the strand
      const ssize_t n = ::read(err.native_handle(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu);
        tail.append(buf, static_cast<std::size_t>(n));
        if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      error_code ignored;
      err.close(ignored);
      return false;
    }
    return true;
  }

  asio::strand<asio::any_io_executor> strand;
  const pid_t pid;
  asio::posix::stream_descriptor pidfd;  // strand only
  asio::posix::stream_descriptor err;    // strand only; open for Stdio::Tail
  mutable std::mutex mu;
  std::optional<ExitStatus> status;  // set when reaped
  std::string tail;
  std::shared_ptr<Event> exited = std::make_shared<Event>();
  std::optional<std::chrono::milliseconds> finish_grace;
  std::atomic<bool> dropped{false};  // its handle went while it ran
};

namespace {

using detail::ProcessState;

// The children spawned with a finish_grace, for finish_children(); never destroyed, so a
// child dropped during static destruction still finds it.
std::mutex g_graceful_mu;
std::vector<std::weak_ptr<ProcessState>>& graceful_children() {
  static auto* children = new std::vector<std::weak_ptr<ProcessState>>;
  return *children;
}

void register_graceful(const std::shared_ptr<ProcessState>& st) {
  std::lock_guard lk(g_graceful_mu);
  auto& all = graceful_children();
  std::erase_if(all, [](const std::weak_ptr<ProcessState>& w) {
    auto held = w.lock();
    return !held || held->reaped();
  });
  all.push_back(st);
}

std::vector<std::shared_ptr<ProcessState>> running_graceful() {
  std::lock_guard lk(g_graceful_mu);
  std::vector<std::shared_ptr<ProcessState>> out;
  for (const auto& w : graceful_children()) {
    if (auto st = w.lock(); st && !st->reaped()) out.push_back(std::move(st));
  }
  return out;
}

asio::awaitable<void> watch_exit(std::shared_ptr<ProcessState> st) {
  error_code ec;
  co_await st->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
  // An error means the handle was dropped; the destructor has reaped the child itself.
  if (!ec) st->reap_exited();
  // All the child wrote before it ended is in the pipe now.
  if (st->err.is_open()) st->drain_tail();
  st->exited->set();
}

asio::awaitable<void> watch_tail(std::shared_ptr<ProcessState> st) {
  for (;;) {
    error_code ec;
    co_await st->err.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !st->drain_tail()) co_return;
  }
}

asio::awaitable<ExitStatus> wait_for(std::shared_ptr<ProcessState> st) {
  co_await st->exited->wait();
  std::lock_guard lk(st->mu);
  co_return st->status.value_or(ExitStatus::exited(-1));
}

// A dropped child that was asked to end: killed when it has not within its grace.
asio::awaitable<void> kill_after_grace(std::shared_ptr<ProcessState> st) {
  auto ended = co_await with_timeout(wait_for(st), *st->finish_grace, system_clock());
  if (!ended) st->signal(SIGKILL);
}

}  // namespace

std::expected<Process, SpawnError> Process::spawn(asio::any_io_executor ex,
                                                  const ProcessOptions& options) {
  auto child = start_child(options);
  if (!child) return std::unexpected(child.error());
  Process p;
  p.st_ = std::make_shared<ProcessState>(ex, child->pid, child->pidfd.release(),
                                         options.err == Stdio::Tail ? child->err.release() : -1);
  auto adopt = [&](Stdio mode, UniqueFd& fd) -> std::unique_ptr<asio::posix::stream_descriptor> {
    if (mode != Stdio::Pipe) return nullptr;
    return std::make_unique<asio::posix::stream_descriptor>(ex, fd.release());
  };
  p.in_ = adopt(options.in, child->in);
  p.out_ = adopt(options.out, child->out);
  p.err_ = adopt(options.err, child->err);
  // Asked before the watchers start: once they run, the tail may be closed on the strand.
  const bool tail = p.st_->err.is_open();
  p.st_->finish_grace = options.finish_grace;
  if (options.finish_grace) register_graceful(p.st_);
  asio::co_spawn(p.st_->strand, watch_exit(p.st_), asio::detached);
  if (tail) asio::co_spawn(p.st_->strand, watch_tail(p.st_), asio::detached);
  return p;
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  Process old(std::move(*this));  // killed and reaped as it goes
  st_ = std::move(o.st_);
  in_ = std::move(o.in_);
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  return *this;
}

Process::~Process() {
  if (!st_) return;
  in_.reset();
  out_.reset();
  err_.reset();
  if (st_->finish_grace && !st_->reaped()) {
    // The exit watch stays on and reaps it.
    st_->dropped.store(true);
    st_->signal(SIGTERM);
    asio::co_spawn(st_->strand, kill_after_grace(st_), asio::detached);
    return;
  }
  bool running;
  {
    std::lock_guard lk(st_->mu);
    running = !st_->status;
    if (running) signal_group(st_->pid, SIGKILL);
  }
  if (running) {
    // Wait for the exit without reaping, so that only one side (this or watch_exit) reaps.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st_->pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    st_->reap_exited();
  }
  asio::post(st_->strand, [st = st_] {
    error_code ignored;
    st->pidfd.close(ignored);
    st->err.close(ignored);
  });
}

int Process::pid() const { return st_->pid; }

std::string Process::stderr_tail() const {
  std::lock_guard lk(st_->mu);
  return st_->tail;
}

std::optional<ExitStatus> Process::exit_status() const {
  std::lock_guard lk(st_->mu);
  return st_->status;
}

void Process::signal(int sig) { st_->signal(sig); }

asio::awaitable<ExitStatus> Process::wait() { return wait_for(st_); }

asio::awaitable<ExitStatus> Process::stop(Clock::duration grace, Clock& clock) {
  auto st = st_;
  st->signal(SIGTERM);
  auto ended = co_await with_timeout(wait_for(st), grace, clock);
  if (ended) co_return *ended;
  st->signal(SIGKILL);
  co_return co_await wait_for(st);
}

void finish_children(std::chrono::milliseconds limit) {
  refuse_on_io_thread("finish_children on an io thread");
  using Steady = std::chrono::steady_clock;
  const auto started = Steady::now();
  std::vector<std::pair<std::shared_ptr<ProcessState>, Steady::time_point>> asked;
  for (;;) {
    const auto running = running_graceful();
    if (running.empty()) return;
    const auto now = Steady::now();
    // Reaping needs the executors; without them the wait ends a little after the kills.
    if (now - started > limit + std::chrono::seconds(2)) return;
    for (const auto& st : running) {
      auto it =
          std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == st; });
      if (it == asked.end()) {
        st->signal(SIGTERM);
        asked.emplace_back(st, now);
      } else if (now - it->second >= std::min(*st->finish_grace, limit)) {
        st->signal(SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

asio::awaitable<void> dropped_children_ended(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& st : running_graceful()) {
    if (!st->dropped.load()) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Clock::duration::zero()) co_return;
    (void)co_await with_timeout(wait_for(st), std::chrono::duration_cast<Clock::duration>(left),
                                system_clock());
  }
}

// ---- run_capture ----

std::optional<Captured> run_capture(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit) {
  ProcessOptions o;
  o.argv = argv;
  o.out = Stdio::Pipe;
  o.err = Stdio::Null;
  auto child = start_child(o);
  if (!child) return std::nullopt;
  set_nonblocking(child->out.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool out_open = true;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(child->out.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) out_open = false;
        return;
      }
    }
  };
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      signal_group(child->pid, SIGKILL);
      reap(child->pid);
      return std::nullopt;
    }
    pollfd fds[2] = {{child->pidfd.get(), POLLIN, 0},
                     {out_open ? child->out.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      signal_group(child->pid, SIGKILL);
      reap(child->pid);
      return std::nullopt;
    }
    if (fds[1].revents != 0) drain();
    if (fds[0].revents != 0) {
      const ExitStatus status = reap(child->pid);
      // Whatever it wrote before it ended; a grandchild holding the pipe is not waited for.
      if (out_open) drain();
      return Captured{status, std::move(out)};
    }
  }
}

}  // namespace hub::rt
