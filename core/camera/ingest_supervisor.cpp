/*
 * Keeps one camera recording into its ring for as long as the source is wanted. The supervisor
 * prepares the source, opens its clock check and capture feed, and then lets the generic restart
 * machine drive the ring object through its callbacks: checks and command before an attempt,
 * stream readers and status at its start, ticks while it runs, and a diagnosis at its end.
 * Everything the callbacks need lies in that object, while the status record is shared with
 * readers outside and is written under its lock.
 */
#include "core/camera/ingest_supervisor.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/base/log.hpp"
#include "core/camera/capture_feed.hpp"
#include "core/camera/clock_check.hpp"
#include "core/camera/onvif.hpp"
#include "core/camera/ring_command.hpp"
#include "core/camera/ring_segments.hpp"
#include "core/recording/ffmpeg_restarts.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"

namespace hub::vision {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recording::redact_url_credentials;

spdlog::logger& lg() { return log::get("vision_ingest"); }

constexpr auto kTick = 2s;
// Pruning is tested only in a tick, so the real gap is rounded up: with ticks exactly 2 s apart,
// the first one past 15 s comes at 16 s.
constexpr auto kPruneEvery = 15s;
constexpr std::string_view kNoFfmpegText =
    "录像组件异常（ffmpeg 不可用），无法拉流；已自动记录，请发送诊断报告或联系支持，Hub "
    "会持续自动重试";
constexpr std::string_view kNoUvcText =
    "无设备：没有发现可用的 USB 摄像头，请插好摄像头，将自动恢复";

// State and message change under one lock, so a reader cannot see the new state with the old text.
// The other fields, such as the newest segment time, keep their values.
boost::asio::awaitable<void> set_status(const SharedStatus& status, IngestRunState state,
                                        std::string message) {
  auto s = co_await status->write();
  s->state = state;
  s->message = std::move(message);
}

// Stops the clock check with its supervisor and publishes "已停止".
boost::asio::awaitable<void> stop_source(rt::Task& clock_task, const SharedStatus& status) {
  // The task is empty for sources that have no clock check. The abort spares waiting for a running
  // check or its half-second sleep to end.
  if (clock_task) clock_task.abort();
  co_await set_status(status, IngestRunState::Stopped, "已停止");
}

std::string exit_message(const rt::ExitStatus& exit, const std::string& stderr_text) {
  const std::string exit_text = ingest_exit_text(exit);
  const auto cls = recording::classify_recorder_exit(exit_text, stderr_text);
  std::string message = fmt::format("拉流进程意外退出（{}）：{}，将自动重启", exit_text, cls.hint);
  if (cls.detail) message += fmt::format("（ffmpeg 报错：{}）", *cls.detail);
  // The whole message is redacted at the end because ffmpeg's own error line may quote the camera
  // address with its login.
  return redact_url_credentials(message);
}

}  // namespace

// A pause of 1200 ms is slept as 500, 500 and 200 ms, with the flag read before each step. A zero
// or negative duration returns at once.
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
  auto listing = recording::list_segments_on(io.pool, dir);
  const auto list = co_await std::move(listing);
  // The choice of names uses wall-clock time, because it is compared with the times of the
  // segments.
  const auto names =
      select_expired_segments(list, io.clock->system_now(), ring_seconds, segment_seconds);
  for (const std::string& name : names) {
    std::string error;
    try {
      // The lambda owns its copy of the path, since it runs on a pool thread. A file that is
      // already gone is no error for remove, so only real failures reach the log.
      auto remove = [p = dir / name] {
        std::error_code e;
        fs::remove(p, e);
        return e;
      };
      const std::error_code ec = co_await rt::spawn_blocking(*io.pool, std::move(remove));
      if (ec) error = ec.message();
    } catch (const boost::system::system_error& e) {
      // An aborted operation means that this task is being cancelled. Swallowing it would log a
      // false deletion failure and carry on with the next name.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      error = "background task failed";
    } catch (...) {
      error = "background task failed";
    }
    if (!error.empty()) lg().warn("vision ingest: 环修剪删除 {} 失败（下轮再试）：{}", name, error);
  }
}

namespace {

// One camera ring's side of the restart machine: the ONVIF streams and the USB device before
// each attempt, the shared capture feed, and the ring's watch and pruning while it records.
class RingRestarts final : public recording::RestartedFfmpeg {
 public:
  RingRestarts(IngestSource source, fs::path dir, std::int64_t ring_seconds,
               std::uint32_t segment_seconds, std::shared_ptr<IngestState> state,
               SharedStatus status, StopFlag stop, IngestIo io)
      : source_(std::move(source)),
        dir_(std::move(dir)),
        ring_seconds_(ring_seconds),
        segment_seconds_(segment_seconds),
        state_(std::move(state)),
        status_(std::move(status)),
        stop_(std::move(stop)),
        io_(io),
        clock_(*io_.clock) {}

  // The checks before the first attempt; false when they failed for good.
  boost::asio::awaitable<bool> prepare() {
    // Must run before the other steps, as it sets the adapter that the stream lookup and the
    // command builder dereference. Both failures here are final: the supervisor returns without
    // opening or closing anything, so the Failed message stays visible and is not replaced by the
    // stopped one.
    const bool dev = state_->dev_sources_enabled.load();
    if (auto message = validate_camera_source(source_, dev)) {
      co_await set_status(status_, IngestRunState::Failed, *message);
      co_return false;
    }
    method_ = adapter_for_code(*state_, source_.adapter_code, dev);
    auto make_dir = [dir = dir_] {
      std::error_code ec;
      fs::create_directories(dir, ec);
      return ec;
    };
    // Directory creation can block on a slow disk, so it runs on the pool. A directory that
    // already exists counts as success.
    const std::error_code made = co_await rt::spawn_blocking(*io_.pool, std::move(make_dir));
    if (made) {
      co_await set_status(status_, IngestRunState::Failed, "片段环目录创建失败：" + made.message());
      co_return false;
    }
    co_return true;
  }

  // Meaningful only after open(), which sets the feed; before that it is false for every source.
  bool pipes_capture() const { return feed_ != nullptr; }

  // The clock check and the shared capture feed live as long as the source.
  void open(const boost::asio::any_io_executor& ex) {
    if (source_.adapter_code == "generic_onvif_rtsp") {
      clock_task_ = rt::spawn(ex, run_onvif_clock_check(source_, stop_, state_, io_));
    }
    // The pump of a shared capture reads this feed; it closes when the source stops.
    if (shares_ring_capture(source_)) feed_ = state_->capture_feeds.open(source_.id);
  }

  // Runs after the restart machine has returned, so no later callback overwrites the final Stopped
  // status.
  boost::asio::awaitable<void> close() {
    if (feed_) state_->capture_feeds.close(source_.id, feed_);
    co_await stop_source(clock_task_, status_);
  }

  bool stop_requested() const override { return stop_->load(); }

  rt::Clock::duration backoff(std::uint32_t failures) const override {
    return std::chrono::seconds(restart_backoff_secs(failures));
  }

  boost::asio::awaitable<void> pause(rt::Clock::duration d) override {
    co_await sleep_unless_stopped(clock_, d, *stop_);
  }

  // Runs before an attempt, so an ONVIF source has its addresses looked up again after a crash and
  // can follow a device that changed them. Where this answers Retry, the waiting has already been
  // done here.
  boost::asio::awaitable<recording::RestartStep> before_ffmpeg(std::uint32_t& failures) override {
    // No co_await inside && or ||: GCC 12 resumes such a coroutine at a wrong place.
    if (source_.adapter_code == "generic_onvif_rtsp") {
      const bool resolved = co_await resolve_streams(failures);
      if (!resolved) co_return recording::RestartStep::Retry;
    }
    // The lookup may have spent a long time on HTTP requests or in its back-off, so the flag is
    // read again before ffmpeg is started.
    if (stop_requested()) co_return recording::RestartStep::GiveUp;
    if (source_.adapter_code == "hub_uvc" && !uvc_device_available(source_)) {
      co_await set_status(status_, IngestRunState::Starting, std::string(kNoUvcText));
      // A missing USB device waits a flat 10 s and leaves the failure count alone, so the camera
      // is picked up soon after being plugged in, however long it was away.
      co_await sleep_unless_stopped(clock_, 10s, *stop_);
      co_return recording::RestartStep::Retry;
    }
    co_return recording::RestartStep::Run;
  }

  boost::asio::awaitable<void> ffmpeg_missing(bool first, std::uint32_t& failures) override {
    (void)failures;
    // Only the first miss in a row of them is logged, as the caller marks it; the status is set
    // each time.
    if (first) {
      lg().error("vision_ingest: ffmpeg 全部候选不可用（{}）",
                 recording::describe_ffmpeg_candidates());
    }
    co_await set_status(status_, IngestRunState::Failed, std::string(kNoFfmpegText));
  }

  boost::asio::awaitable<std::expected<std::vector<std::string>, recording::RestartStep>> command(
      const fs::path& ffmpeg, std::uint32_t& failures) override {
    (void)ffmpeg;
    // The arguments are built anew for each call, after the stream lookup has had its chance to
    // refresh the adapter's cached addresses.
    auto args = build_ingest_command(*method_, source_, dir_, segment_seconds_);
    if (args) co_return std::move(*args);
    // Counted before the log and the pause, so that both use the same back-off step.
    ++failures;
    co_await set_status(status_, IngestRunState::Failed, args.error() + "，将自动重试");
    lg().warn("vision ingest: 源 {} 拼拉流参数失败（连续失败 {}），{}s 后重试", source_.id,
              failures, restart_backoff_secs(failures));
    co_await pause(backoff(failures));
    co_return std::unexpected(recording::RestartStep::Retry);
  }

  boost::asio::awaitable<void> spawn_failed(const std::string& error,
                                            std::uint32_t failures) override {
    (void)failures;
    // No pause and no counting here: the failure count arrives by value, so this callback only
    // reports.
    co_await set_status(status_, IngestRunState::Starting,
                        redact_url_credentials("拉流进程启动失败：" + error + "，将自动重试"));
  }

  rt::Task read_stderr(boost::asio::any_io_executor ex,
                       std::unique_ptr<boost::asio::posix::stream_descriptor> pipe) override {
    // A fresh tail per run keeps the last words of an earlier ffmpeg out of the next exit message.
    // The reader task shares ownership, so the buffer survives the reset in ended().
    tail_ = std::make_shared<StderrTail>();
    return rt::spawn(ex, read_ingest_stderr(std::move(pipe), tail_));
  }

  boost::asio::awaitable<rt::Task> started(boost::asio::any_io_executor ex,
                                           rt::Process& child) override {
    // Covers a run for which no stderr reader was set up, so that a tail exists either way.
    if (!tail_) tail_ = std::make_shared<StderrTail>();
    rt::Task images;
    if (feed_) {
      // release() takes the file descriptor away from the child's pipe object. The reader task
      // then owns it alone, and the descriptor is not closed twice.
      auto out = std::make_unique<boost::asio::posix::stream_descriptor>(
          child.stdout_pipe()->get_executor(), child.stdout_pipe()->release());
      images = rt::spawn(ex, read_capture_output(std::move(out), feed_));
    }
    std::string running = "正在拉流入环";
    // A plain RTSP source without a sub stream still runs normally; only its status text gets the
    // extra note.
    if (source_.adapter_code == "generic_rtsp" && lacks_sub_stream(source_)) {
      running = single_stream_note(running);
    }
    co_await set_status(status_, IngestRunState::Running, running);
    // Setting the last prune 30 s back exceeds the 15 s interval, so the first tick after a start
    // prunes at once and catches up on segments that expired while ffmpeg was down.
    last_prune_ = clock_.now() - 30s;
    co_return images;
  }

  boost::asio::awaitable<void> tick(const fs::path& ffmpeg) override {
    (void)ffmpeg;
    auto listing = recording::list_segments_on(io_.pool, dir_);
    const auto listed = co_await std::move(listing);
    const auto usable = recording::usable_segments(listed, clock_.system_now(), segment_seconds_);
    // With no usable segment the old time stays, so a restart does not blank the value. The inner
    // block drops the status lock before the pruning, which can take long.
    if (!usable.empty()) {
      auto s = co_await status_->write();
      s->newest_segment_start = usable.back().start;
    }
    // Intervals are measured with now(), while segment ages above use system_now(); the two kinds
    // of time must not be mixed.
    if (clock_.now() - last_prune_ >= kPruneEvery) {
      // Noted before the pruning starts, so its duration does not lengthen the interval.
      last_prune_ = clock_.now();
      co_await prune_ring(dir_, ring_seconds_, segment_seconds_, io_);
    }
  }

  boost::asio::awaitable<recording::RestartStep> ended(const rt::ExitStatus& exit,
                                                       std::uint32_t failures,
                                                       bool long_run) override {
    (void)long_run;
    std::string stderr_text;
    if (tail_) {
      // The lock on the tail ends with this block, before the status lock is taken.
      auto lines = co_await tail_->write();
      for (const std::string& l : *lines) {
        if (!stderr_text.empty()) stderr_text += '\n';
        stderr_text += l;
      }
    }
    tail_.reset();
    co_await set_status(status_, IngestRunState::Starting, exit_message(exit, stderr_text));
    lg().warn("vision ingest: 源 {} ffmpeg 退出（连续失败 {}），{}s 后重启", source_.id, failures,
              restart_backoff_secs(failures));
    // The wait named in the log is not slept here; Run just lets the restart machine go on with
    // its normal course.
    co_return recording::RestartStep::Run;
  }

 private:
  // False when the attempt is to start again (after its back-off).
  boost::asio::awaitable<bool> resolve_streams(std::uint32_t& failures) {
    // On success the main and sub addresses are already in the adapter's cache; the value returned
    // is only a count for the log.
    const auto found = co_await resolve_onvif_streams(source_, *method_, io_);
    if (found) {
      lg().info("vision ingest: 源 {} ONVIF 枚举到 {} 条通道", source_.id, *found);
      co_return true;
    }
    // Falls back to the registered address and counts no failure, but only for a source that is
    // not a recorder channel, has a main address and names no channel of 1 or above. With channel
    // 0 or none the attempt goes on; with channel 2 it is retried, because the enumeration that
    // would have confirmed the channel is missing.
    if (source_.source_type != "nvr_channel" && !camera_stream_ref(source_, true).empty() &&
        !(source_.channel_no && *source_.channel_no >= 1)) {
      lg().warn("vision ingest: 源 {} ONVIF 枚举失败（回落登记地址拉流）：{}", source_.id,
                found.error());
      co_return true;
    }
    // Raised through the reference, so the caller's count grows and the next back-off is based on
    // it.
    ++failures;
    co_await set_status(status_, IngestRunState::Failed, found.error() + "，将自动重试");
    lg().warn("vision ingest: 源 {} ONVIF 枚举/选流失败（连续失败 {}），{}s 后重试：{}", source_.id,
              failures, restart_backoff_secs(failures), found.error());
    co_await pause(backoff(failures));
    co_return false;
  }

  IngestSource source_;
  fs::path dir_;
  std::int64_t ring_seconds_;
  std::uint32_t segment_seconds_;
  std::shared_ptr<IngestState> state_;
  SharedStatus status_;
  StopFlag stop_;
  IngestIo io_;
  // Bound to the clock that io_ points to, so it must stay declared after io_: members are
  // initialised in declaration order.
  rt::Clock& clock_;
  // Null until prepare() has succeeded.
  std::shared_ptr<SourceAdapter> method_;
  rt::Task clock_task_;
  // Null unless the source shares its ring capture; the null value also decides whether ffmpeg's
  // stdout is read for images.
  std::shared_ptr<CaptureFeed> feed_;
  std::shared_ptr<StderrTail> tail_;
  rt::Clock::time_point last_prune_{};
};

}  // namespace

boost::asio::awaitable<void> run_ingest_supervisor(IngestSource source, fs::path ring_dir,
                                                   std::int64_t ring_seconds,
                                                   std::uint32_t segment_seconds,
                                                   std::shared_ptr<IngestState> state,
                                                   SharedStatus status, StopFlag stop,
                                                   IngestIo io) {
  // The directory is worked out before source is moved into the ring object. The object gets a
  // copy of the path, and the original goes to the plan further down.
  fs::path dir = camera_dir(ring_dir, source.id);
  RingRestarts ring(std::move(source), dir, ring_seconds, segment_seconds, std::move(state),
                    std::move(status), std::move(stop), io);
  if (!co_await ring.prepare()) co_return;
  ring.open(rt::runtime_executor(co_await boost::asio::this_coro::executor));
  // A named plan: a temporary with a destructor inside a co_await is miscompiled by GCC 12.
  recording::RestartPlan plan{std::move(dir), io.clock, kTick, ring.pipes_capture(), io.pool};
  // The machine works on the ring by reference; the ring lives in this coroutine's frame, which
  // stays alive across the await.
  co_await recording::run_restarted_ffmpeg(ring, std::move(plan));
  co_await ring.close();
}

}  // namespace hub::vision
