/*
 * Keeps an ffmpeg recording going for one set of settings and publishes its state.
 * run_recorder_supervisor prepares a RecorderRestarts and hands it to the restart loop, which
 * calls back for the command, the stderr reader, the periodic work and the verdict on an exit. The
 * stderr lines kept during a run help classify its end, and that class feeds the breaker counts,
 * which decide between another run and giving up. Status, camera list cache, segment folder and
 * fingerprint latch sit in the shared CratescopeState and are written under their own locks.
 */
#include "core/recording/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/api_base.hpp"
#include "core/base/log.hpp"
#include "core/base/tokens.hpp"
#include "core/recording/ffmpeg_restarts.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/recording_command.hpp"
#include "core/recording/segments.hpp"
#include "core/recording/snapshot.hpp"
#include "core/recording/stderr_lines.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The digest's salt: it never leaves the process, it only has to be one constant.
constexpr std::string_view kCredentialLabel = "cratescope-cred";
static_assert(kCredentialLabel.size() == 15);

constexpr auto kListCacheAge = 30s;
constexpr auto kCameraRetry = 10s;
constexpr auto kPoll = 5s;
constexpr auto kSnapshotEvery = 10s;
constexpr auto kSnapshotLimit = 15s;
constexpr std::uint32_t kFailuresForError = 3;
constexpr std::uint32_t kInputEndedTrip = 5;
// Lost network streams get far more attempts than ended local inputs before the recorder gives up:
// 30 counted ends against 5.
constexpr std::uint32_t kRtspEndedTrip = 30;

constexpr std::string_view kFfmpegMissingText =
    "录像组件异常（ffmpeg 不可用），录像无法启动；已自动记录，请发送诊断报告或联系支持，Hub "
    "会持续自动重试";

spdlog::logger& lg() { return log::get("recording"); }
// The stderr tail, stderr read errors and snapshot problems keep this fixed target.
spdlog::logger& fixed_lg() { return log::get("cratescope"); }

std::string join_labels(const std::vector<VideoDevice>& devices) {
  std::string out;
  for (const VideoDevice& d : devices) {
    if (!out.empty()) out += "、";
    out += d.label;
  }
  return out;
}

// Affects the published state alone, not whether a retry follows: failures 1 and 2 show Stopped, 3
// and above show Error.
RecorderState retry_state(std::uint32_t failures) {
  return failures >= kFailuresForError ? RecorderState::Error : RecorderState::Stopped;
}

}  // namespace

// Serves the cached camera list while it is fresh and lists the cameras again otherwise. The cache
// lock is released while listing, so two callers may list at the same time and the later one to
// take the lock settles the cache.
asio::awaitable<std::vector<VideoDevice>> list_dshow_video_devices(CratescopeState& state,
                                                                   RecorderEnv& env) {
  rt::Clock& clock = *env.clock;
  {
    auto cache = co_await state.device_cache.write();
    // The age is cut to whole seconds before the comparison: 29.9 s counts as 29 and is served
    // from the cache, 30.0 s is not.
    if (*cache && std::chrono::floor<std::chrono::seconds>(clock.now() - (*cache)->taken_at) <
                      kListCacheAge) {
      std::vector<VideoDevice> copy = (*cache)->devices;
      co_return copy;
    }
  }
  std::vector<VideoDevice> fresh = env.cameras->list();
  auto cache = co_await state.device_cache.write();
  // An empty listing does not replace a list already held. The old devices are returned and their
  // time renewed, so the next listing waits another 30 seconds; an empty result is stored only
  // when there was no cache yet.
  if (!fresh.empty() || !*cache) {
    *cache = DeviceListCache{fresh, clock.now()};
    co_return fresh;
  }
  (*cache)->taken_at = clock.now();
  std::vector<VideoDevice> kept = (*cache)->devices;
  co_return kept;
}

// Text, state and time change under one write lock, so a reader holding the lock cannot see a new
// text beside an old state.
asio::awaitable<void> set_recorder_status(CratescopeState& state, const std::string& detail,
                                          RecorderState value, rt::Clock& clock) {
  auto status = co_await state.status.write();
  status->detail = detail;
  status->state = value;
  status->updated_at = clock.system_now();
}

asio::awaitable<void> set_segments_dir(CratescopeState& state, const fs::path& dir) {
  auto guard = co_await state.current_segments_dir.write();
  *guard = dir;
}

std::string rtsp_credential_digest(const std::optional<CameraCredential>& credential) {
  if (!credential) return "none";
  std::string value = credential->username;
  // The zero byte marks where the user name ends; without it "ab" with "c" and "a" with "bc" would
  // give the same digest.
  value += '\0';
  value += credential->password.reveal();
  return base::salted_token_hash(kCredentialLabel, value);
}

// Changing one of these settings changes the string, which is how a corrected configuration is
// told apart from the one a breaker latched. The picture part reads like "1280x720@15".
std::string recording_settings_fingerprint(const base::CratescopeSection& s) {
  return fmt::format("{}|{}|{}|{}x{}@{}|{}|{}", s.source_type, s.device, segments_dir(s).string(),
                     s.width, s.height, s.fps, s.segment_seconds, s.enabled);
}

// Includes the credential as a digest, so a new password alone gives a new fingerprint while the
// password itself stays out of the string.
std::string recording_fingerprint(const base::CratescopeSection& section,
                                  const std::optional<CameraCredential>& credential) {
  return fmt::format("{}|secret:{}", recording_settings_fingerprint(section),
                     rtsp_credential_digest(credential));
}

// Failures 0 and 1 wait 3 s, then 6, 12, 24 and 48 s, and 60 s from the sixth on. The shift is
// capped at 5, where 3 << 5 is 96 and min cuts it to 60, so a large count cannot shift past the
// width of the type.
std::uint32_t recorder_backoff_secs(std::uint32_t failures) {
  if (failures < 2) return 3;
  return std::min<std::uint32_t>(3u << std::min<std::uint32_t>(failures - 1, 5), 60);
}

// Counting an end of one sort clears the counter of the other, so a breaker needs an unmixed
// series. An abnormal exit leaves both as they are: four input ends, an abnormal exit and one more
// input end still reach 5 and trip. The kinds under default clear both.
Breaker count_recorder_end(BreakerCounts& counts, RecorderExitKind kind, bool is_rtsp) {
  switch (kind) {
    case RecorderExitKind::PermissionDenied:
      ++counts.input_ended;
      counts.rtsp_ended = 0;
      break;
    case RecorderExitKind::StreamEnded:
      if (is_rtsp) {
        counts.input_ended = 0;
        ++counts.rtsp_ended;
      } else {
        ++counts.input_ended;
        counts.rtsp_ended = 0;
      }
      break;
    case RecorderExitKind::AbnormalExit:
      break;
    default:
      counts = {};
      break;
  }
  if (counts.input_ended >= kInputEndedTrip) return Breaker::InputEnded;
  if (counts.rtsp_ended >= kRtspEndedTrip) return Breaker::Rtsp;
  return Breaker::None;
}

// Drops the oldest line once kLines are held, so memory stays bounded however long ffmpeg runs and
// the lines nearest its end survive. The lock is needed because the reader task pushes while the
// recorder joins.
void StderrTail::push(std::string line) {
  std::lock_guard lock(mu);
  if (lines.size() >= kLines) lines.pop_front();
  lines.push_back(std::move(line));
}

std::string StderrTail::joined() {
  std::lock_guard lock(mu);
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Holds its own share of the tail, so lines can still be pushed after the recorder has let go of
// its pointer.
asio::awaitable<void> read_recorder_stderr(std::unique_ptr<asio::posix::stream_descriptor> pipe,
                                           std::shared_ptr<StderrTail> tail) {
  char buf[StderrLines::kMaxLine];
  StderrLines cut;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // What was read is fed before the error is looked at, so no bytes that came with this read are
    // dropped.
    for (std::string& line : cut.feed(std::string_view(buf, n))) tail->push(std::move(line));
    if (ec == asio::error::eof) {
      // A last line without a line break stays in the cutter until finish() hands it out.
      if (auto rest = cut.finish()) tail->push(std::move(*rest));
      co_return;
    }
    if (ec) {
      // A cancelled read is an ordinary way to stop and is not worth a warning.
      if (ec == asio::error::operation_aborted) co_return;
      fixed_lg().warn("读取录像进程 stderr 失败，尾部回收停止：{}", ec.message());
      co_return;
    }
  }
}

namespace {

// The input text wraps run_text, which already holds ffmpeg's own message. The RTSP text is
// written from scratch without run_text, so it has to add that message itself.
std::string breaker_text(Breaker tripped, const BreakerCounts& counts, const std::string& run_text,
                         const RecorderExitClass& cls) {
  if (tripped == Breaker::InputEnded) {
    return fmt::format(
        "{}（已连续 {} 次同类失败，先停下不再自动重试，避免系统反复弹授权窗——处理好后把打包录像"
        "关掉再打开即可恢复）",
        run_text, counts.input_ended);
  }
  std::string text = fmt::format(
      "网络摄像头连接中断：已连续 {} 次没能连上视频流，先停下不再自动重试——请检查相机/NVR "
      "的网络连接、设备是否在线，以及录像配置里的 RTSP 地址是否正确；处理好后把打包录像关掉"
      "再打开即可恢复",
      counts.rtsp_ended);
  if (cls.detail) text += fmt::format("（ffmpeg 报错：{}）", *cls.detail);
  return text;
}

std::string breaker_line(Breaker tripped, const BreakerCounts& counts) {
  if (tripped == Breaker::InputEnded) {
    return fmt::format("cratescope: 权限/输入结束类失败连续 {} 次，熔断停拉（指纹闩已置）",
                       counts.input_ended);
  }
  return fmt::format(
      "cratescope: RTSP 输入结束（网络/对端类）失败连续 {} 次，熔断停拉（指纹闩已置）",
      counts.rtsp_ended);
}

// The packing recorder's side of the restart machine: the camera listing, the snapshots and
// storage figures while it records, and the two breakers.
class RecorderRestarts final : public RestartedFfmpeg {
 public:
  // The folder, fingerprint and RTSP flag are computed from the members, not from the parameters,
  // which have been moved from by then. This relies on section_, credential_ and env_ being
  // declared before the members that read them.
  RecorderRestarts(base::CratescopeSection section, std::optional<CameraCredential> credential,
                   std::shared_ptr<CratescopeState> shared, std::shared_ptr<RecorderEnv> env)
      : section_(std::move(section)),
        credential_(std::move(credential)),
        shared_(std::move(shared)),
        env_(std::move(env)),
        clock_(*env_->clock),
        dir_(segments_dir(section_)),
        fingerprint_(recording_fingerprint(section_, credential_)),
        is_rtsp_(is_rtsp_source(section_.source_type)) {}

  const fs::path& dir() const { return dir_; }

  // The checks before the first attempt; false when they failed for good.
  asio::awaitable<bool> prepare() {
    // The folder is published before it is created, so the shared state names it even when
    // creation fails.
    co_await set_segments_dir(*shared_, dir_);
    std::error_code made_ec;
    fs::create_directories(dir_, made_ec);
    if (made_ec) {
      const std::string text = fmt::format("片段目录创建失败：{}", made_ec.message());
      co_await set_recorder_status(*shared_, text, RecorderState::Error, clock_);
      co_return false;
    }
    // command() uses adapter_ without a null test, so prepare() must have returned true before the
    // restart loop starts.
    adapter_ = video_source_adapter_for(section_.source_type);
    if (adapter_ == nullptr) {
      const std::string text = unknown_source_text(section_.source_type);
      co_await set_recorder_status(*shared_, text, RecorderState::Error, clock_);
      co_return false;
    }
    co_return true;
  }

  rt::Clock::duration backoff(std::uint32_t failures) const override {
    return std::chrono::seconds(recorder_backoff_secs(failures));
  }

  asio::awaitable<void> pause(rt::Clock::duration d) override { co_await clock_.sleep(d); }

  asio::awaitable<void> ffmpeg_missing(bool first, std::uint32_t& failures) override {
    if (first) lg().error("cratescope: ffmpeg 全部候选不可用（{}）", describe_ffmpeg_candidates());
    const std::string text(kFfmpegMissingText);
    co_await set_recorder_status(*shared_, text, RecorderState::FfmpegMissing, clock_);
    // A missing ffmpeg does not count as a failed recording; the caller's count starts over, and
    // with it the backoff and the step to Error.
    failures = 0;
  }

  // Chooses the camera and builds the arguments anew on each call, so a camera plugged in later
  // can be found. A missing camera leads to Retry after a wait made here, while settings that give
  // no command lead to GiveUp, as repeating them would not help.
  asio::awaitable<std::expected<std::vector<std::string>, RestartStep>> command(
      const fs::path& ffmpeg, std::uint32_t& failures) override {
    (void)ffmpeg;
    (void)failures;
    const SourceSettings settings = co_await source_settings();
    if (!adapter_->is_ready(settings)) {
      const std::string text = no_camera_text();
      co_await set_recorder_status(*shared_, text, RecorderState::NoCamera, clock_);
      co_await clock_.sleep(kCameraRetry);
      co_return std::unexpected(RestartStep::Retry);
    }
    auto args = build_recording_command(section_, dir_, settings);
    if (!args) {
      const std::string text = args.error();
      co_await set_recorder_status(*shared_, text, RecorderState::Error, clock_);
      co_return std::unexpected(RestartStep::GiveUp);
    }
    co_return std::move(*args);
  }

  asio::awaitable<void> spawn_failed(const std::string& error, std::uint32_t failures) override {
    const std::string text = fmt::format("录像进程启动失败：{}，将自动重试", error);
    const RecorderState value = retry_state(failures);
    co_await set_recorder_status(*shared_, text, value, clock_);
  }

  rt::Task read_stderr(asio::any_io_executor ex,
                       std::unique_ptr<asio::posix::stream_descriptor> pipe) override {
    // A fresh tail for each run keeps the last lines of an earlier ffmpeg out of the
    // classification of this one.
    tail_ = std::make_shared<StderrTail>();
    return rt::spawn(ex, read_recorder_stderr(std::move(pipe), tail_));
  }

  asio::awaitable<rt::Task> started(asio::any_io_executor ex, rt::Process& child) override {
    (void)ex;
    (void)child;
    if (!tail_) tail_ = std::make_shared<StderrTail>();
    const std::string recording_text =
        picked_ ? fmt::format("正在录像（{}）", picked_->label) : std::string("正在录像");
    co_await set_recorder_status(*shared_, recording_text, RecorderState::Recording, clock_);
    lg().info("cratescope: ffmpeg 录像已启动（源 {}）", section_.source_type);
    // Forgetting the last time makes the first tick of a new run take a snapshot at once.
    last_snapshot_.reset();
    co_return rt::Task{};
  }

  asio::awaitable<void> tick(const fs::path& ffmpeg) override {
    if (!last_snapshot_ || clock_.now() - *last_snapshot_ >= kSnapshotEvery) {
      // Stamped before the capture, so the 10 seconds run from start to start and a failed capture
      // is not repeated on the very next tick.
      last_snapshot_ = clock_.now();
      auto capture = capture_snapshot_within(ffmpeg, dir_, section_.segment_seconds, kSnapshotLimit,
                                             clock_, env_->pool);
      auto shot = co_await std::move(capture);
      // A failed snapshot is only logged; the storage figures are still refreshed and the
      // recording goes on.
      if (!shot) fixed_lg().debug("快照抽帧降级（预览变旧，录像不受影响）：{}", shot.error());
    }
    co_await refresh_storage_and_snapshot(dir_, section_, *shared_, clock_, env_->pool);
  }

  // Turns an exit into the next step: classify it from the exit text and the stderr tail, count
  // it, then either trip a breaker and give up or publish the reason and ask for another run.
  asio::awaitable<RestartStep> ended(const rt::ExitStatus& exit, std::uint32_t failures,
                                     bool long_run) override {
    // Must come before the counting below, so that the end of a long run counts as the first of a
    // new series.
    if (long_run) counts_ = {};
    const std::string tail_text = tail_ ? tail_->joined() : std::string();
    tail_.reset();
    if (!tail_text.empty()) {
      // The log gets the redacted text, while the classifier works on the unredacted lines.
      fixed_lg().warn("ffmpeg stderr 尾部（已脱敏）：{}", redact_url_credentials(tail_text));
    }
    const std::string exit_text = exit.to_text();
    const RecorderExitClass cls = classify_recorder_exit(exit_text, tail_text);
    std::string run_text =
        fmt::format("录像进程意外退出（{}）：{}，将自动重启", exit_text, cls.hint);
    if (cls.detail) run_text += fmt::format("（ffmpeg 报错：{}）", *cls.detail);
    const Breaker tripped = count_recorder_end(counts_, cls.kind, is_rtsp_);
    if (tripped != Breaker::None) {
      co_await trip(tripped, run_text, cls);
      co_return RestartStep::GiveUp;
    }
    const RecorderState value = retry_state(failures);
    co_await set_recorder_status(*shared_, run_text, value, clock_);
    lg().warn("cratescope: ffmpeg 退出（连续失败 {}），{}s 后重启", failures,
              recorder_backoff_secs(failures));
    co_return RestartStep::Run;
  }

 private:
  // Looks for a camera only when the source is "uvc" and the device setting is blank; a device
  // that was named is passed on as it is. The listing and the choice stay in members because
  // no_camera_text() and started() report them afterwards.
  asio::awaitable<SourceSettings> source_settings() {
    listed_.clear();
    picked_.reset();
    if (section_.source_type == "uvc" && base::trim_white_space(section_.device).empty()) {
      listed_ = co_await list_dshow_video_devices(*shared_, *env_);
      picked_ = pick_camera_device(listed_);
    }
    SourceSettings settings;
    settings.device = section_.device;
    settings.credential = credential_;
    if (picked_) settings.discovered_device = picked_->id;
    settings.width = section_.width;
    settings.height = section_.height;
    settings.fps = section_.fps;
    co_return settings;
  }

  // Tells two cases apart: nothing was listed at all, or devices were listed but none was accepted
  // as a camera, in which case their labels are shown.
  std::string no_camera_text() const {
    if (listed_.empty()) return "没有发现可用的 USB 摄像头，请检查摄像头是否已插好";
    return fmt::format("只发现了屏幕录制设备（{}），没有可用的摄像头——请插好摄像头后自动恢复",
                       join_labels(listed_));
  }

  // A breaker latches the settings it tripped on, so the same settings are not retried.
  asio::awaitable<void> trip(Breaker tripped, const std::string& run_text,
                             const RecorderExitClass& cls) {
    {
      // The inner scope releases the latch before the status lock is awaited, so the two locks are
      // not held together.
      auto latch = co_await shared_->fingerprint_latch.write();
      *latch = fingerprint_;
    }
    const std::string text = breaker_text(tripped, counts_, run_text, cls);
    co_await set_recorder_status(*shared_, text, RecorderState::Error, clock_);
    lg().warn("{}", breaker_line(tripped, counts_));
  }

  base::CratescopeSection section_;
  std::optional<CameraCredential> credential_;
  std::shared_ptr<CratescopeState> shared_;
  std::shared_ptr<RecorderEnv> env_;
  rt::Clock& clock_;
  fs::path dir_;
  std::string fingerprint_;
  bool is_rtsp_;
  const VideoSourceAdapter* adapter_ = nullptr;
  std::vector<VideoDevice> listed_;
  std::optional<VideoDevice> picked_;
  std::shared_ptr<StderrTail> tail_;
  std::optional<rt::Clock::time_point> last_snapshot_;
  // Lives across runs, unlike the tail and the snapshot time, because a breaker has to see a
  // series of ends.
  BreakerCounts counts_;
};

}  // namespace

// The arguments are taken by value, so they live in the coroutine's frame and the caller's copies
// may go away while it is suspended.
asio::awaitable<void> run_recorder_supervisor(base::CratescopeSection section,
                                              std::optional<CameraCredential> credential,
                                              std::shared_ptr<CratescopeState> shared,
                                              std::shared_ptr<RecorderEnv> env) {
  // env is copied here rather than moved because the plan below still reads its clock and pool.
  RecorderRestarts recorder(std::move(section), std::move(credential), std::move(shared), env);
  if (!co_await recorder.prepare()) co_return;
  // A named plan: a temporary with a destructor inside a co_await is miscompiled by GCC 12.
  RestartPlan plan{recorder.dir(), env->clock, kPoll, false, env->pool};
  co_await run_restarted_ffmpeg(recorder, std::move(plan));
}

}  // namespace hub::recording
