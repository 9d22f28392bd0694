#include "core/recording/ffmpeg_restarts.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/timeout.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kFfmpegRetry = 30s;
constexpr auto kLongRun = 120s;
constexpr auto kStopGrace = 5s;
constexpr auto kReaderWait = 500ms;
constexpr std::chrono::milliseconds kFinishGrace = kStopGrace;

// A restart in the second the newest segment began would overwrite it.
asio::awaitable<void> wait_for_a_new_second(const RestartPlan& plan) {
  rt::Clock& clock = *plan.clock;
  auto listing = list_segments_on(plan.pool, plan.dir);
  const auto listed = co_await std::move(listing);
  const auto wait = wait_past_newest_segment(listed, clock.system_now());
  if (wait > std::chrono::nanoseconds::zero()) {
    co_await clock.sleep(std::chrono::duration_cast<rt::Clock::duration>(wait));
  }
}

rt::ProcessOptions child_options(const fs::path& ffmpeg, std::vector<std::string> args,
                                 bool pipe_stdout) {
  rt::ProcessOptions options;
  options.argv = std::move(args);
  options.argv.insert(options.argv.begin(), ffmpeg.string());
  options.in = rt::Stdio::Null;
  options.out = pipe_stdout ? rt::Stdio::Pipe : rt::Stdio::Null;
  options.err = rt::Stdio::Pipe;
  // A hub killed by a signal must not leave recorders behind.
  options.die_with_parent = true;
  // A planned stop lets ffmpeg close the segment it writes.
  options.finish_grace = kFinishGrace;
  return options;
}

// Watches the child until it ends (its status) or the user asks to stop (none).
asio::awaitable<std::optional<rt::ExitStatus>> watch(RestartedFfmpeg& user, rt::Process& child,
                                                     const fs::path& ffmpeg,
                                                     const RestartPlan& plan) {
  for (;;) {
    if (user.stop_requested()) {
      (void)co_await child.stop(kStopGrace, *plan.clock);
      co_return std::nullopt;
    }
    if (auto status = child.exit_status()) co_return status;
    co_await user.tick(ffmpeg);
    co_await plan.clock->sleep(plan.tick);
  }
}

// The pipe's end is the system's business, not the flow's: timed on the real clock, so a clock
// that jumps ahead cannot cut the last stderr lines off.
asio::awaitable<void> let_reader_finish(rt::Task& reader) {
  if (reader && !reader.is_finished()) {
    auto joined = reader.join();
    auto limited = rt::with_timeout(std::move(joined), kReaderWait, rt::system_clock());
    (void)co_await std::move(limited);
  }
}

// One child from its start to its end; GiveUp also when the user asked to stop.
asio::awaitable<RestartStep> run_once(RestartedFfmpeg& user, const RestartPlan& plan,
                                      const fs::path& ffmpeg, std::vector<std::string> args,
                                      std::uint32_t& failures) {
  rt::Clock& clock = *plan.clock;
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  co_await wait_for_a_new_second(plan);
  auto spawned = rt::Process::spawn(ex, child_options(ffmpeg, std::move(args), plan.pipe_stdout));
  if (!spawned) {
    ++failures;
    distrust_kept_ffmpeg();
    co_await user.spawn_failed(spawned.error().message, failures);
    co_await user.pause(user.backoff(failures));
    co_return RestartStep::Retry;
  }
  // Dropped (killed if still running) when this attempt ends.
  rt::Process child = std::move(*spawned);
  rt::Task reader;
  if (auto pipe = child.take_stderr_pipe()) reader = user.read_stderr(ex, std::move(pipe));
  rt::Task output = co_await user.started(ex, child);
  const auto started_at = clock.now();
  const std::optional<rt::ExitStatus> exit = co_await watch(user, child, ffmpeg, plan);
  co_await let_reader_finish(reader);
  if (!exit || user.stop_requested()) co_return RestartStep::GiveUp;
  const bool long_run = clock.now() - started_at >= kLongRun;
  failures = long_run ? 1 : failures + 1;
  if (!long_run) distrust_kept_ffmpeg();
  if (co_await user.ended(*exit, failures, long_run) == RestartStep::GiveUp) {
    co_return RestartStep::GiveUp;
  }
  co_await user.pause(user.backoff(failures));
  co_return RestartStep::Retry;
}

}  // namespace

asio::awaitable<void> run_restarted_ffmpeg(RestartedFfmpeg& user, RestartPlan plan) {
  std::uint32_t failures = 0;
  bool ffmpeg_missing_told = false;
  while (!user.stop_requested()) {
    const RestartStep checked = co_await user.before_ffmpeg(failures);
    if (checked == RestartStep::GiveUp) co_return;
    if (checked == RestartStep::Retry) continue;
    if (user.stop_requested()) co_return;
    const std::optional<fs::path> ffmpeg = co_await find_kept_working_ffmpeg();
    if (!ffmpeg) {
      co_await user.ffmpeg_missing(!std::exchange(ffmpeg_missing_told, true), failures);
      co_await user.pause(kFfmpegRetry);
      continue;
    }
    ffmpeg_missing_told = false;
    auto args = co_await user.command(*ffmpeg, failures);
    if (!args) {
      if (args.error() == RestartStep::GiveUp) co_return;
      continue;
    }
    if (co_await run_once(user, plan, *ffmpeg, std::move(*args), failures) == RestartStep::GiveUp) {
      co_return;
    }
  }
}

}  // namespace hub::recording
