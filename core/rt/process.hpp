#pragma once
// Child processes without a shell. The child leads its own process group, so signals from
// stop() and from a dropped handle reach its children too; it starts with default signal
// dispositions, and every descriptor other than its stdin/stdout/stderr is closed in it.
// A Process must not outlive the io_context of its executor. Writing to stdin_pipe() after the
// child has ended raises SIGPIPE unless the program ignores that signal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/rt/clock.hpp"

namespace hub::rt {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;

  // The status of an exit with `code`.
  static ExitStatus exited(int code) { return {Kind::Exited, code}; }
  // The status of a death by `signal`.
  static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
  // True for an exit with code 0.
  bool success() const { return kind == Kind::Exited && value == 0; }
  // "exit code: N" or "signal: N".
  std::string to_text() const;
  bool operator==(const ExitStatus&) const = default;
};

// Where a standard stream of the child goes. Tail (stderr only) keeps its last kStderrTail bytes.
enum class Stdio { Inherit, Null, Pipe, Tail };

inline constexpr std::size_t kStderrTail = 4096;

struct ProcessOptions {
  // argv[0] is looked up on PATH (the child's, when env sets it) unless it contains a slash.
  std::vector<std::string> argv;
  // Added to the parent's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Tail;
  // The child gets SIGKILL when the thread that spawned it ends (the hub's io threads live as
  // long as the process), so a crashed or killed hub leaves no child behind.
  bool die_with_parent = false;
  // For a child writing a file it must close properly (ffmpeg's trailer): a dropped handle and
  // finish_children() ask it to end with SIGTERM and kill it only after this grace.
  std::optional<std::chrono::milliseconds> finish_grace;
};

// The child could not be started (no such program, bad working directory, ...).
struct SpawnError {
  std::error_code code;
  std::string message;  // names the program or directory
};

namespace detail {
struct ProcessState;
}

class Process {
 public:
  // Starts the child; its pipes and exit watch run on `ex`.
  static std::expected<Process, SpawnError> spawn(boost::asio::any_io_executor ex,
                                                  const ProcessOptions& options);
  Process(Process&&) noexcept;
  // Takes over `other`'s child; the child held before is dropped (killed and reaped).
  Process& operator=(Process&& other) noexcept;
  // Kills the process group with SIGKILL (if the child still runs) and reaps the child before
  // returning (the moment the kernel takes to end it): a dropped handle leaves no zombie. A
  // child with a finish_grace gets SIGTERM instead, and SIGKILL once the grace has run out;
  // its exit watch reaps it (while the executor runs).
  ~Process();

  // The child's process id (and process group id).
  int pid() const;
  // The parent's ends of the pipes asked for with Stdio::Pipe, else null.
  boost::asio::posix::stream_descriptor* stdin_pipe() { return in_.get(); }
  boost::asio::posix::stream_descriptor* stdout_pipe() { return out_.get(); }
  boost::asio::posix::stream_descriptor* stderr_pipe() { return err_.get(); }
  // Hands over the parent's end of a Stdio::Pipe stderr, for a reader that may outlive this
  // handle; null when there is none or it was taken.
  std::unique_ptr<boost::asio::posix::stream_descriptor> take_stderr_pipe() {
    return std::move(err_);
  }
  // Closes the child's stdin (end of input).
  void close_stdin() { in_.reset(); }

  // The last bytes written to stderr (Stdio::Tail), complete once wait() has returned.
  std::string stderr_tail() const;
  // The exit status once the child has been reaped.
  std::optional<ExitStatus> exit_status() const;
  // Sends `signal` to the child's process group; nothing once the child has been reaped (its
  // id may belong to another process by then).
  void signal(int signal);

  // Completes when the child has ended; cancellable (the child runs on).
  boost::asio::awaitable<ExitStatus> wait();
  // SIGTERM to the group, then SIGKILL when it has not ended within `grace`.
  boost::asio::awaitable<ExitStatus> stop(Clock::duration grace, Clock& clock = system_clock());

 private:
  Process() = default;
  std::shared_ptr<detail::ProcessState> st_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> in_, out_, err_;
};

// Asks every running child spawned with a finish_grace to end (SIGTERM, also to those started
// meanwhile) and waits until they have, killing those still running after their grace or
// `limit`, whichever is shorter. Blocks the calling thread, which must not be an io thread;
// the executors of the children must still run (their exit watches reap them).
void finish_children(std::chrono::milliseconds limit);

// Completes once every child spawned with a finish_grace whose handle was dropped while it ran
// has ended (they are killed after their grace), or after `limit`: for a successor that must
// not start while its predecessor still writes.
boost::asio::awaitable<void> dropped_children_ended(std::chrono::milliseconds limit);

// What a short tool wrote to stdout, and how it ended.
struct Captured {
  ExitStatus status;
  std::string out;
};

// Runs a short tool to its end, blocking the calling thread (use the blocking pool): stdin and
// stderr are /dev/null. Absent when it cannot start or has not ended within `limit`; then it is
// killed and reaped.
std::optional<Captured> run_capture(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit);

}  // namespace hub::rt
