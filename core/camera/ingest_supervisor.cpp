#include "core/camera/ingest_supervisor.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/base/log.hpp"
#include "core/camera/capture_feed.hpp"
#include "core/camera/clock_check.hpp"
#include "core/camera/onvif.hpp"
#include "core/camera/ring_command.hpp"
#include "core/camera/ring_segments.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::vision {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recording::redact_url_credentials;

spdlog::logger& lg() { return log::get("vision_ingest"); }

constexpr auto kTick = 2s;
constexpr auto kPruneEvery = 15s;
constexpr auto kLongRun = 120s;
constexpr auto kStopGrace = 5s;
constexpr std::chrono::milliseconds kFinishGrace = kStopGrace;
constexpr std::string_view kNoFfmpegText =
    "录像组件异常（ffmpeg 不可用），无法拉流；已自动记录，请发送诊断报告或联系支持，Hub "
    "会持续自动重试";
constexpr std::string_view kNoUvcText =
    "无设备：没有发现可用的 USB 摄像头，请插好摄像头，将自动恢复";

boost::asio::awaitable<void> set_status(const SharedStatus& status, IngestRunState state,
                                        std::string message) {
  auto s = co_await status->write();
  s->state = state;
  s->message = std::move(message);
}

// Stops the clock check with its supervisor and publishes "已停止".
boost::asio::awaitable<void> stop_source(rt::Task& clock_task, const SharedStatus& status) {
  if (clock_task) clock_task.abort();
  co_await set_status(status, IngestRunState::Stopped, "已停止");
}

std::string exit_message(const rt::ExitStatus& exit, const std::string& stderr_text) {
  const std::string exit_text = ingest_exit_text(exit);
  const auto cls = recording::classify_recorder_exit(exit_text, stderr_text);
  std::string message = fmt::format("拉流进程意外退出（{}）：{}，将自动重启", exit_text, cls.hint);
  if (cls.detail) message += fmt::format("（ffmpeg 报错：{}）", *cls.detail);
  return redact_url_credentials(message);
}

}  // namespace

boost::asio::awaitable<void> sleep_unless_stopped(rt::Clock& clock, rt::Clock::duration d,
                                                  const std::atomic<bool>& stop) {
  auto left = d;
  while (left > rt::Clock::duration::zero() && !stop.load()) {
    const auto step = std::min<rt::Clock::duration>(left, 500ms);
    co_await clock.sleep(step);
    left -= step;
  }
}

boost::asio::awaitable<void> prune_ring(const fs::path& dir, std::int64_t ring_seconds,
                                        std::uint32_t segment_seconds, const IngestIo& io) {
  const auto list = recording::list_segments(dir);
  const auto names =
      select_expired_segments(list, io.clock->system_now(), ring_seconds, segment_seconds);
  for (const std::string& name : names) {
    std::string error;
    try {
      auto remove = [p = dir / name] {
        std::error_code e;
        fs::remove(p, e);
        return e;
      };
      const std::error_code ec = co_await rt::spawn_blocking(*io.pool, std::move(remove));
      if (ec) error = ec.message();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      error = "background task failed";
    } catch (...) {
      error = "background task failed";
    }
    if (!error.empty()) lg().warn("vision ingest: 环修剪删除 {} 失败（下轮再试）：{}", name, error);
  }
}

boost::asio::awaitable<void> run_ingest_supervisor(IngestSource source, fs::path ring_dir,
                                                   std::int64_t ring_seconds,
                                                   std::uint32_t segment_seconds,
                                                   std::shared_ptr<IngestState> state,
                                                   SharedStatus status, StopFlag stop,
                                                   IngestIo io) {
  rt::Clock& clock = *io.clock;
  const fs::path dir = camera_dir(ring_dir, source.id);
  const bool dev = state->dev_sources_enabled.load();
  if (auto message = validate_camera_source(source, dev)) {
    co_await set_status(status, IngestRunState::Failed, *message);
    co_return;
  }
  const std::shared_ptr<SourceAdapter> method = adapter_for_code(*state, source.adapter_code, dev);
  auto make_dir = [dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  };
  const std::error_code made = co_await rt::spawn_blocking(*io.pool, std::move(make_dir));
  if (made) {
    co_await set_status(status, IngestRunState::Failed, "片段环目录创建失败：" + made.message());
    co_return;
  }
  const auto ex = rt::runtime_executor(co_await boost::asio::this_coro::executor);
  rt::Task clock_task;
  if (source.adapter_code == "generic_onvif_rtsp") {
    clock_task = rt::spawn(ex, run_onvif_clock_check(source, stop, state, io));
  }
  // The pump of a shared capture reads this feed; it closes when the source stops.
  std::shared_ptr<CaptureFeed> feed;
  if (shares_ring_capture(source)) feed = state->capture_feeds.open(source.id);
  std::uint32_t failures = 0;
  bool ffmpeg_missing_logged = false;
  auto backoff = [&] { return std::chrono::seconds(restart_backoff_secs(failures)); };

  for (;;) {
    if (stop->load()) break;
    if (source.adapter_code == "generic_onvif_rtsp") {
      const auto found = co_await resolve_onvif_streams(source, *method, io);
      if (found) {
        lg().info("vision ingest: 源 {} ONVIF 枚举到 {} 条通道", source.id, *found);
      } else if (source.source_type != "nvr_channel" && !camera_stream_ref(source, true).empty() &&
                 !(source.channel_no && *source.channel_no >= 1)) {
        lg().warn("vision ingest: 源 {} ONVIF 枚举失败（回落登记地址拉流）：{}", source.id,
                  found.error());
      } else {
        ++failures;
        co_await set_status(status, IngestRunState::Failed, found.error() + "，将自动重试");
        lg().warn("vision ingest: 源 {} ONVIF 枚举/选流失败（连续失败 {}），{}s 后重试：{}",
                  source.id, failures, backoff().count(), found.error());
        co_await sleep_unless_stopped(clock, backoff(), *stop);
        continue;
      }
      if (stop->load()) break;
    }
    if (source.adapter_code == "hub_uvc" && !uvc_device_available(source)) {
      co_await set_status(status, IngestRunState::Starting, std::string(kNoUvcText));
      co_await sleep_unless_stopped(clock, 10s, *stop);
      continue;
    }
    const auto ffmpeg = co_await recording::find_working_ffmpeg();
    if (!ffmpeg) {
      if (!ffmpeg_missing_logged) {
        ffmpeg_missing_logged = true;
        lg().error("vision_ingest: ffmpeg 全部候选不可用（{}）",
                   recording::describe_ffmpeg_candidates());
      }
      co_await set_status(status, IngestRunState::Failed, std::string(kNoFfmpegText));
      co_await sleep_unless_stopped(clock, 30s, *stop);
      continue;
    }
    ffmpeg_missing_logged = false;
    auto args = build_ingest_command(*method, source, dir, segment_seconds);
    if (!args) {
      ++failures;
      co_await set_status(status, IngestRunState::Failed, args.error() + "，将自动重试");
      lg().warn("vision ingest: 源 {} 拼拉流参数失败（连续失败 {}），{}s 后重试", source.id,
                failures, backoff().count());
      co_await sleep_unless_stopped(clock, backoff(), *stop);
      continue;
    }
    rt::ProcessOptions options;
    options.argv.push_back(ffmpeg->string());
    options.argv.insert(options.argv.end(), args->begin(), args->end());
    options.in = rt::Stdio::Null;
    options.out = feed ? rt::Stdio::Pipe : rt::Stdio::Null;
    options.err = rt::Stdio::Pipe;
    // A hub killed by a signal must not leave recorders filling the ring unpruned.
    options.die_with_parent = true;
    // A planned stop lets ffmpeg close the segment it writes.
    options.finish_grace = kFinishGrace;
    // A restart in the second the newest segment began would overwrite it.
    if (const auto wait =
            recording::wait_past_newest_segment(recording::list_segments(dir), clock.system_now());
        wait > std::chrono::nanoseconds::zero()) {
      co_await clock.sleep(std::chrono::duration_cast<rt::Clock::duration>(wait));
    }
    auto spawned = rt::Process::spawn(ex, options);
    if (!spawned) {
      ++failures;
      co_await set_status(
          status, IngestRunState::Starting,
          redact_url_credentials("拉流进程启动失败：" + spawned.error().message + "，将自动重试"));
      co_await sleep_unless_stopped(clock, backoff(), *stop);
      continue;
    }
    // Dropped (killed if still running) when this attempt ends.
    rt::Process child = std::move(*spawned);
    auto tail = std::make_shared<StderrTail>();
    rt::Task reader = rt::spawn(ex, read_ingest_stderr(child.take_stderr_pipe(), tail));
    rt::Task images;
    if (feed) {
      auto out = std::make_unique<boost::asio::posix::stream_descriptor>(
          child.stdout_pipe()->get_executor(), child.stdout_pipe()->release());
      images = rt::spawn(ex, read_capture_output(std::move(out), feed));
    }
    std::string running = "正在拉流入环";
    if (source.adapter_code == "generic_rtsp" && lacks_sub_stream(source)) {
      running = single_stream_note(running);
    }
    co_await set_status(status, IngestRunState::Running, running);
    const auto started_at = clock.now();
    auto last_prune = started_at - 30s;

    std::optional<rt::ExitStatus> exit;
    bool stopped = false;
    for (;;) {
      if (stop->load()) {
        (void)co_await child.stop(kStopGrace, clock);
        stopped = true;
        break;
      }
      if ((exit = child.exit_status())) break;
      const auto usable = recording::usable_segments(recording::list_segments(dir),
                                                     clock.system_now(), segment_seconds);
      if (!usable.empty()) {
        auto s = co_await status->write();
        s->newest_segment_start = usable.back().start;
      }
      if (clock.now() - last_prune >= kPruneEvery) {
        last_prune = clock.now();
        co_await prune_ring(dir, ring_seconds, segment_seconds, io);
      }
      co_await clock.sleep(kTick);
    }
    // The pipe's end is the system's business, not the flow's: timed on the real clock, so a
    // clock that jumps ahead cannot cut the last stderr lines off.
    if (!reader.is_finished()) {
      (void)co_await rt::with_timeout(reader.join(), 500ms, rt::system_clock());
    }
    if (stopped || stop->load()) break;
    failures = clock.now() - started_at >= kLongRun ? 1 : failures + 1;
    std::string stderr_text;
    {
      auto lines = co_await tail->write();
      for (const std::string& l : *lines) {
        if (!stderr_text.empty()) stderr_text += '\n';
        stderr_text += l;
      }
    }
    co_await set_status(status, IngestRunState::Starting, exit_message(*exit, stderr_text));
    lg().warn("vision ingest: 源 {} ffmpeg 退出（连续失败 {}），{}s 后重启", source.id, failures,
              backoff().count());
    co_await sleep_unless_stopped(clock, backoff(), *stop);
  }
  if (feed) state->capture_feeds.close(source.id, feed);
  co_await stop_source(clock_task, status);
}

}  // namespace hub::vision
