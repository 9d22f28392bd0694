#pragma once
// One ffmpeg child writing segments into a directory, started again after every end with a
// back-off over the failures in a row. The packing recorder and the camera rings both run on it;
// what differs between them (their checks, commands, statuses, breakers) is a RestartedFfmpeg.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/rt/clock.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"

namespace hub::recording {

// What a step of the user asks of the machine.
enum class RestartStep {
  Run,     // go on to the next step
  Retry,   // start the attempt again (the user has paused as it sees fit)
  GiveUp,  // end the machine
};

class RestartedFfmpeg {
 public:
  virtual ~RestartedFfmpeg() = default;
  // A supervisor that ends on a flag sets it; one that is aborted leaves it false.
  virtual bool stop_requested() const { return false; }
  virtual rt::Clock::duration backoff(std::uint32_t failures) const = 0;
  // A pause between attempts.
  virtual boost::asio::awaitable<void> pause(rt::Clock::duration d) = 0;
  // The checks of each attempt before ffmpeg is looked for.
  virtual boost::asio::awaitable<RestartStep> before_ffmpeg(std::uint32_t& failures) {
    (void)failures;
    co_return RestartStep::Run;
  }
  // No working ffmpeg; `first` for the first time in a row. The machine pauses 30 s after.
  virtual boost::asio::awaitable<void> ffmpeg_missing(bool first, std::uint32_t& failures) = 0;
  // The arguments after the program of this attempt's child, or the step to take instead.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, RestartStep>> command(
      const std::filesystem::path& ffmpeg, std::uint32_t& failures) = 0;
  // The child did not start (`failures` already counts it); the machine pauses the back-off.
  virtual boost::asio::awaitable<void> spawn_failed(const std::string& error,
                                                    std::uint32_t failures) = 0;
  // Starts the reader that keeps this run's stderr tail.
  virtual rt::Task read_stderr(boost::asio::any_io_executor ex,
                               std::unique_ptr<boost::asio::posix::stream_descriptor> pipe) = 0;
  // The child runs: the task reading its stdout (when piped), if any; the status to publish.
  virtual boost::asio::awaitable<rt::Task> started(boost::asio::any_io_executor ex,
                                                   rt::Process& child) = 0;
  // Each look at the running child.
  virtual boost::asio::awaitable<void> tick(const std::filesystem::path& ffmpeg) = 0;
  // The child ended by itself; `failures` already counts it (1 after a run of 2 minutes,
  // `long_run`). Run pauses the back-off and starts again, GiveUp ends the machine.
  virtual boost::asio::awaitable<RestartStep> ended(const rt::ExitStatus& exit,
                                                    std::uint32_t failures, bool long_run) = 0;
};

struct RestartPlan {
  std::filesystem::path dir;  // where the child writes its segments
  rt::Clock* clock = &rt::system_clock();
  rt::Clock::duration tick{};  // between looks at the running child
  bool pipe_stdout = false;
  boost::asio::thread_pool* pool = nullptr;  // where `dir` is listed; none: on the io thread
};

// Returns when the user gives up or asks to stop; aborting it drops (kills) its child.
boost::asio::awaitable<void> run_restarted_ffmpeg(RestartedFfmpeg& user, RestartPlan plan);

}  // namespace hub::recording
