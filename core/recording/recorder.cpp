#include "core/recording/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/api_base.hpp"
#include "core/base/log.hpp"
#include "core/base/tokens.hpp"
#include "core/platform/utf8.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/recording_command.hpp"
#include "core/recording/segments.hpp"
#include "core/recording/snapshot.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The digest's salt: it never leaves the process, it only has to be one constant.
constexpr std::string_view kCredentialLabel = "cratescope-cred";
static_assert(kCredentialLabel.size() == 15);

constexpr auto kListCacheAge = 30s;
constexpr auto kFfmpegRetry = 30s;
constexpr auto kCameraRetry = 10s;
constexpr auto kPoll = 5s;
constexpr auto kSnapshotEvery = 10s;
constexpr auto kSnapshotLimit = 15s;
constexpr auto kLongRun = 120s;
constexpr auto kReaderWait = 500ms;
constexpr std::chrono::milliseconds kFinishGrace = 5s;
constexpr std::uint32_t kFailuresForError = 3;
constexpr std::uint32_t kInputEndedTrip = 5;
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

RecorderState retry_state(std::uint32_t failures) {
  return failures >= kFailuresForError ? RecorderState::Error : RecorderState::Stopped;
}

}  // namespace

asio::awaitable<std::vector<VideoDevice>> list_dshow_video_devices(CratescopeState& state,
                                                                   RecorderEnv& env) {
  rt::Clock& clock = *env.clock;
  {
    auto cache = co_await state.device_cache.write();
    if (*cache && std::chrono::floor<std::chrono::seconds>(clock.now() - (*cache)->taken_at) <
                      kListCacheAge) {
      std::vector<VideoDevice> copy = (*cache)->devices;
      co_return copy;
    }
  }
  std::vector<VideoDevice> fresh = env.cameras->list();
  auto cache = co_await state.device_cache.write();
  if (!fresh.empty() || !*cache) {
    *cache = DeviceListCache{fresh, clock.now()};
    co_return fresh;
  }
  (*cache)->taken_at = clock.now();
  std::vector<VideoDevice> kept = (*cache)->devices;
  co_return kept;
}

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
  value += '\0';
  value += credential->password.reveal();
  return base::salted_token_hash(kCredentialLabel, value);
}

std::string recording_settings_fingerprint(const base::CratescopeSection& s) {
  return fmt::format("{}|{}|{}|{}x{}@{}|{}|{}", s.source_type, s.device, segments_dir(s).string(),
                     s.width, s.height, s.fps, s.segment_seconds, s.enabled);
}

std::string recording_fingerprint(const base::CratescopeSection& section,
                                  const std::optional<CameraCredential>& credential) {
  return fmt::format("{}|secret:{}", recording_settings_fingerprint(section),
                     rtsp_credential_digest(credential));
}

std::uint32_t recorder_backoff_secs(std::uint32_t failures) {
  if (failures < 2) return 3;
  return std::min<std::uint32_t>(3u << std::min<std::uint32_t>(failures - 1, 5), 60);
}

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

asio::awaitable<void> read_recorder_stderr(std::unique_ptr<asio::posix::stream_descriptor> pipe,
                                           std::shared_ptr<StderrTail> tail) {
  std::string pending;
  char buf[8192];
  const auto emit = [&](std::string_view raw) {
    std::string line = platform::to_valid_utf8(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t')) {
      line.pop_back();
    }
    tail->push(std::move(line));
  };
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    pending.append(buf, n);
    // A line without end is cut at the buffer size, so a flooding child costs bounded memory.
    for (;;) {
      const std::size_t nl = pending.find('\n');
      const std::size_t cut = nl != std::string::npos        ? std::min(nl + 1, sizeof buf)
                              : pending.size() >= sizeof buf ? sizeof buf
                                                             : std::string::npos;
      if (cut == std::string::npos) break;
      emit(std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
    if (ec == asio::error::eof) {
      if (!pending.empty()) emit(pending);
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      fixed_lg().warn("读取录像进程 stderr 失败，尾部回收停止：{}", ec.message());
      co_return;
    }
  }
}

namespace {

// A restart in the second the newest segment began would overwrite it.
asio::awaitable<void> wait_for_a_new_second(const fs::path& dir, rt::Clock& clock) {
  const auto wait = recording::wait_past_newest_segment(list_segments(dir), clock.system_now());
  if (wait > std::chrono::nanoseconds::zero()) {
    co_await clock.sleep(std::chrono::duration_cast<rt::Clock::duration>(wait));
  }
}

}  // namespace

asio::awaitable<void> run_recorder_supervisor(base::CratescopeSection section,
                                              std::optional<CameraCredential> credential,
                                              std::shared_ptr<CratescopeState> shared,
                                              std::shared_ptr<RecorderEnv> env) {
  rt::Clock& clock = *env->clock;
  const auto ex = co_await asio::this_coro::executor;
  const fs::path dir = segments_dir(section);
  co_await set_segments_dir(*shared, dir);
  const std::string fingerprint = recording_fingerprint(section, credential);
  std::error_code made_ec;
  fs::create_directories(dir, made_ec);
  if (made_ec) {
    const std::string text = fmt::format("片段目录创建失败：{}", made_ec.message());
    co_await set_recorder_status(*shared, text, RecorderState::Error, clock);
    co_return;
  }
  const VideoSourceAdapter* adapter = video_source_adapter_for(section.source_type);
  if (adapter == nullptr) {
    const std::string text = unknown_source_text(section.source_type);
    co_await set_recorder_status(*shared, text, RecorderState::Error, clock);
    co_return;
  }
  std::uint32_t failures = 0;
  BreakerCounts counts;
  bool ffmpeg_missing_logged = false;
  const bool is_rtsp = is_rtsp_source(section.source_type);

  for (;;) {
    const std::optional<fs::path> ffmpeg = co_await find_kept_working_ffmpeg();
    if (!ffmpeg) {
      if (!ffmpeg_missing_logged) {
        ffmpeg_missing_logged = true;
        lg().error("cratescope: ffmpeg 全部候选不可用（{}）", describe_ffmpeg_candidates());
      }
      const std::string text(kFfmpegMissingText);
      co_await set_recorder_status(*shared, text, RecorderState::FfmpegMissing, clock);
      failures = 0;
      co_await clock.sleep(kFfmpegRetry);
      continue;
    }
    ffmpeg_missing_logged = false;

    std::vector<VideoDevice> listed;
    std::optional<VideoDevice> picked;
    if (section.source_type == "uvc" && base::trim_white_space(section.device).empty()) {
      listed = co_await list_dshow_video_devices(*shared, *env);
      picked = pick_camera_device(listed);
    }
    SourceSettings settings;
    settings.device = section.device;
    settings.credential = credential;
    if (picked) settings.discovered_device = picked->id;
    settings.width = section.width;
    settings.height = section.height;
    settings.fps = section.fps;

    if (!adapter->is_ready(settings)) {
      const std::string text =
          listed.empty()
              ? std::string("没有发现可用的 USB 摄像头，请检查摄像头是否已插好")
              : fmt::format("只发现了屏幕录制设备（{}），没有可用的摄像头——请插好摄像头后自动恢复",
                            join_labels(listed));
      co_await set_recorder_status(*shared, text, RecorderState::NoCamera, clock);
      co_await clock.sleep(kCameraRetry);
      continue;
    }

    auto args = build_recording_command(section, dir, settings);
    if (!args) {
      const std::string text = args.error();
      co_await set_recorder_status(*shared, text, RecorderState::Error, clock);
      co_return;
    }

    co_await wait_for_a_new_second(dir, clock);
    const auto started = clock.now();
    rt::ProcessOptions options;
    options.argv = std::move(*args);
    options.argv.insert(options.argv.begin(), ffmpeg->string());
    options.in = rt::Stdio::Null;
    options.out = rt::Stdio::Null;
    options.err = rt::Stdio::Pipe;
    options.die_with_parent = true;
    // A planned stop lets ffmpeg close the segment it writes.
    options.finish_grace = kFinishGrace;
    auto child = rt::Process::spawn(ex, options);
    if (!child) {
      ++failures;
      distrust_kept_ffmpeg();
      const std::string text =
          fmt::format("录像进程启动失败：{}，将自动重试", child.error().message);
      const RecorderState value = retry_state(failures);
      co_await set_recorder_status(*shared, text, value, clock);
      co_await clock.sleep(std::chrono::seconds(recorder_backoff_secs(failures)));
      continue;
    }

    auto tail = std::make_shared<StderrTail>();
    rt::Task reader;
    if (auto pipe = child->take_stderr_pipe()) {
      reader = rt::spawn(rt::runtime_executor(ex), read_recorder_stderr(std::move(pipe), tail));
    }
    const std::string recording_text =
        picked ? fmt::format("正在录像（{}）", picked->label) : std::string("正在录像");
    co_await set_recorder_status(*shared, recording_text, RecorderState::Recording, clock);
    lg().info("cratescope: ffmpeg 录像已启动（源 {}）", section.source_type);

    std::optional<rt::Clock::time_point> last_snapshot;
    rt::ExitStatus ended;
    for (;;) {
      if (auto status = child->exit_status()) {
        ended = *status;
        break;
      }
      if (!last_snapshot || clock.now() - *last_snapshot >= kSnapshotEvery) {
        last_snapshot = clock.now();
        auto capture =
            capture_snapshot_within(*ffmpeg, dir, section.segment_seconds, kSnapshotLimit, clock);
        auto shot = co_await std::move(capture);
        if (!shot) {
          fixed_lg().debug("快照抽帧降级（预览变旧，录像不受影响）：{}", shot.error());
        }
      }
      co_await refresh_storage_and_snapshot(dir, section, *shared, clock);
      co_await clock.sleep(kPoll);
    }

    if (clock.now() - started < kLongRun) {
      ++failures;
      distrust_kept_ffmpeg();
    } else {
      failures = 1;
      counts = {};
    }
    if (reader && !reader.is_finished()) {
      auto joined = reader.join();
      // The pipe's end is the system's business, not the flow's: timed on the real clock, so a
      // clock that jumps ahead cannot cut the last stderr lines off.
      auto limited = rt::with_timeout(std::move(joined), kReaderWait, rt::system_clock());
      (void)co_await std::move(limited);
    }
    const std::string tail_text = tail->joined();
    if (!tail_text.empty()) {
      fixed_lg().warn("ffmpeg stderr 尾部（已脱敏）：{}", redact_url_credentials(tail_text));
    }
    const std::string exit_text = ended.to_text();
    const RecorderExitClass cls = classify_recorder_exit(exit_text, tail_text);
    std::string run_text =
        fmt::format("录像进程意外退出（{}）：{}，将自动重启", exit_text, cls.hint);
    if (cls.detail) run_text += fmt::format("（ffmpeg 报错：{}）", *cls.detail);

    const Breaker tripped = count_recorder_end(counts, cls.kind, is_rtsp);
    const bool input_trip = tripped == Breaker::InputEnded;
    const bool rtsp_trip = tripped == Breaker::Rtsp;
    if (input_trip || rtsp_trip) {
      {
        auto latch = co_await shared->fingerprint_latch.write();
        *latch = fingerprint;
      }
      std::string text;
      std::string line;
      if (input_trip) {
        text = fmt::format(
            "{}（已连续 {} 次同类失败，先停下不再自动重试，避免系统反复弹授权窗——处理好后把打包录像"
            "关掉再打开即可恢复）",
            run_text, counts.input_ended);
        line = fmt::format("cratescope: 权限/输入结束类失败连续 {} 次，熔断停拉（指纹闩已置）",
                           counts.input_ended);
      } else {
        text = fmt::format(
            "网络摄像头连接中断：已连续 {} 次没能连上视频流，先停下不再自动重试——请检查相机/NVR "
            "的网络连接、设备是否在线，以及录像配置里的 RTSP 地址是否正确；处理好后把打包录像关掉"
            "再打开即可恢复",
            counts.rtsp_ended);
        if (cls.detail) text += fmt::format("（ffmpeg 报错：{}）", *cls.detail);
        line = fmt::format(
            "cratescope: RTSP 输入结束（网络/对端类）失败连续 {} 次，熔断停拉（指纹闩已置）",
            counts.rtsp_ended);
      }
      co_await set_recorder_status(*shared, text, RecorderState::Error, clock);
      lg().warn("{}", line);
      co_return;
    }

    const std::uint32_t pause = recorder_backoff_secs(failures);
    const RecorderState value = retry_state(failures);
    co_await set_recorder_status(*shared, run_text, value, clock);
    lg().warn("cratescope: ffmpeg 退出（连续失败 {}），{}s 后重启", failures, pause);
    co_await clock.sleep(std::chrono::seconds(pause));
  }
}

}  // namespace hub::recording
