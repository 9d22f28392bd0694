#include "core/vision/frame_pump.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "core/camera/capture_feed.hpp"
#include "core/camera/ingest_supervisor.hpp"
#include "core/camera/ring_command.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/rt/process.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::vision {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

spdlog::logger& lg() { return log::get("vision_detect"); }

constexpr std::size_t kBufferReserve = 256 * 1024;
constexpr std::size_t kReadChunk = 32 * 1024;
constexpr std::size_t kBufferLimit = 4 * 1024 * 1024;
constexpr auto kReadLimit = 10s;
constexpr auto kLongRun = 120s;
constexpr auto kNoFfmpegWait = 30s;
// Well under the 125 ms between two analysis images.
constexpr auto kFeedPoll = 40ms;
constexpr std::string_view kNoFeedText = "录像进程尚未开始采集这台 USB 摄像头";

struct ReadResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

using SharedPipe = std::shared_ptr<asio::posix::stream_descriptor>;

// Owns the pipe and the chunk: a read abandoned at the time limit is cancelled later, and may
// still finish, after the pump has moved on or dropped its end.
asio::awaitable<ReadResult> read_chunk(SharedPipe out, std::shared_ptr<Bytes> chunk) {
  auto [ec, n] =
      co_await out->async_read_some(asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
  co_return ReadResult{ec, n};
}

asio::awaitable<std::expected<IngestSource, std::string>> resolve_analysis_source(
    IngestState& state, const std::string& camera_id) {
  auto registry = co_await state.registry.write();
  const auto& rows = registry->cameras;
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const VisionCameraRow& r) { return r.id == camera_id; });
  if (row == rows.end()) {
    co_return std::unexpected("没有找到这台相机（" + camera_id + "），请先登记");
  }
  if (row->refusal) co_return std::unexpected(*row->refusal);
  std::optional<CameraCredential> credential;
  if (const auto it = registry->credentials.find(camera_id); it != registry->credentials.end()) {
    credential = it->second;
  }
  co_return ingest_source_from_camera(*row, std::move(credential));
}

// Hands over the images of the recorder's feed until the feed closes or `stop` is set; an
// image that was there before the pump came is not handed over.
asio::awaitable<void> pump_feed(const CaptureFeed& feed, const std::atomic<bool>& stop,
                                FrameSlot& latest_frame, std::atomic<std::uint64_t>& decoded,
                                rt::Clock& clock) {
  const auto present = feed.newer_than(0);
  std::uint64_t seen = present ? present->number : 0;
  while (!stop.load() && !feed.closed()) {
    if (auto image = feed.newer_than(seen)) {
      seen = image->number;
      auto frame = decode_jpeg_frame(image->jpeg, image->received_at);
      if (frame) {
        {
          auto slot = co_await latest_frame.write();
          slot->emplace(std::move(*frame), clock.now());
        }
        decoded.fetch_add(1);
      }
    }
    co_await clock.sleep(kFeedPoll);
  }
}

// Reads until ffmpeg stops delivering or `stop` is set, handing over the newest frame of each
// read.
asio::awaitable<void> pump_frames(rt::Process& child, const std::atomic<bool>& stop,
                                  FrameSlot& latest_frame, std::atomic<std::uint64_t>& decoded,
                                  rt::Clock& clock) {
  auto out = std::make_shared<asio::posix::stream_descriptor>(child.stdout_pipe()->get_executor(),
                                                              child.stdout_pipe()->release());
  Bytes buffer;
  buffer.reserve(kBufferReserve);
  while (!stop.load()) {
    auto chunk = std::make_shared<Bytes>(kReadChunk);
    auto read = read_chunk(out, chunk);
    const auto limited = co_await rt::with_timeout(std::move(read), kReadLimit, clock);
    if (!limited) {
      // Silent: keep waiting while ffmpeg lives.
      if (child.exit_status()) co_return;
      continue;
    }
    if (limited->ec || limited->n == 0) co_return;
    buffer.insert(buffer.end(), chunk->begin(), chunk->begin() + static_cast<long>(limited->n));
    std::optional<AnalysisFrame> newest;
    while (auto image = take_jpeg_frame(buffer)) {
      auto frame = decode_jpeg_frame(*image, clock.system_now());
      if (frame) newest = std::move(*frame);
    }
    if (newest) {
      {
        auto slot = co_await latest_frame.write();
        slot->emplace(std::move(*newest), clock.now());
      }
      // Counted once handed over: whoever sees the count finds the frame in the slot.
      decoded.fetch_add(1);
    }
    // Output without complete images must not grow without bound.
    if (buffer.size() > kBufferLimit) buffer.clear();
  }
}

}  // namespace

std::vector<std::string> detect_pump_command(const std::filesystem::path& ffmpeg,
                                             const std::vector<std::string>& input_args) {
  std::vector<std::string> argv{ffmpeg.string()};
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  const auto output = analysis_output_args();
  argv.insert(argv.end(), output.begin(), output.end());
  return argv;
}

asio::awaitable<void> run_detect_pump(std::string camera_id, std::shared_ptr<DetectRuntime> runtime,
                                      std::shared_ptr<FrameSlot> latest_frame,
                                      FrameCounter frames_decoded, StopFlag stop,
                                      rt::Clock& clock) {
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  std::uint32_t failures = 0;
  auto backoff = [&] { return std::chrono::seconds(restart_backoff_secs(failures)); };
  for (;;) {
    if (stop->load()) co_return;
    const auto source = co_await resolve_analysis_source(*runtime->ingest, camera_id);
    if (source && shares_ring_capture(*source)) {
      // The device streams to one process only: the ring recorder's.
      const auto feed = runtime->ingest->capture_feeds.find(source->id);
      if (!feed) {
        lg().debug("vision detect pump: 相机 {} 分析入参不可用：{}", camera_id, kNoFeedText);
        co_await sleep_unless_stopped(clock, backoff(), *stop);
        ++failures;
        continue;
      }
      const auto started = clock.now();
      co_await pump_feed(*feed, *stop, *latest_frame, *frames_decoded, clock);
      if (stop->load()) co_return;
      failures = clock.now() - started >= kLongRun ? 1 : failures + 1;
      co_await sleep_unless_stopped(clock, backoff(), *stop);
      continue;
    }
    const auto input = source ? analysis_input_args(*runtime->ingest, *source)
                              : InputArgs(std::unexpected(source.error()));
    if (!input) {
      lg().debug("vision detect pump: 相机 {} 分析入参不可用：{}", camera_id, input.error());
      co_await sleep_unless_stopped(clock, backoff(), *stop);
      ++failures;
      continue;
    }
    const auto ffmpeg = co_await recording::find_kept_working_ffmpeg();
    if (!ffmpeg) {
      co_await sleep_unless_stopped(clock, kNoFfmpegWait, *stop);
      continue;
    }
    rt::ProcessOptions options;
    options.argv = detect_pump_command(*ffmpeg, *input);
    options.in = rt::Stdio::Null;
    options.out = rt::Stdio::Pipe;
    options.err = rt::Stdio::Null;
    options.die_with_parent = true;
    auto spawned = rt::Process::spawn(ex, options);
    if (!spawned) {
      lg().warn("vision detect pump: 相机 {} ffmpeg 启动失败：{}", camera_id,
                spawned.error().message);
      recording::distrust_kept_ffmpeg();
      co_await sleep_unless_stopped(clock, backoff(), *stop);
      ++failures;
      continue;
    }
    // Killed when dropped, so an aborted pump leaves no ffmpeg behind.
    rt::Process child = std::move(*spawned);
    const auto started = clock.now();
    co_await pump_frames(child, *stop, *latest_frame, *frames_decoded, clock);
    child.signal(SIGKILL);
    (void)co_await child.wait();
    if (stop->load()) co_return;
    const bool long_run = clock.now() - started >= kLongRun;
    // As the ingest does: a short run may be a broken ffmpeg, so the next start probes again.
    if (!long_run) recording::distrust_kept_ffmpeg();
    failures = long_run ? 1 : failures + 1;
    co_await sleep_unless_stopped(clock, backoff(), *stop);
  }
}

}  // namespace hub::vision
