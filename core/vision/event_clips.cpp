/*
 * Cuts evidence clips out of a camera's ring of recorded segments and carries detection actions
 * into the outbox. process_detect_event walks the actions in order; for a recovered event of a
 * clip-bearing type it first runs cut_ring_clip_facts and writes the outcome into the payload,
 * then pushes. The cut selects segments, leaves out unreadable ones, joins the rest with ffmpeg
 * through a temporary list file and reports a clip only once its size and length have been
 * checked. Errors travel as text in std::expected, and an event whose cut failed is still pushed.
 */
#include "core/vision/event_clips.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <system_error>
#include <variant>

#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"
#include "core/recording/fetch_window.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/process.hpp"
#include "core/vision/ring_command.hpp"
#include "core/vision/ring_segments.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ClipResult = std::expected<fs::path, std::string>;
using FactsResult = std::expected<ClipFacts, std::string>;

spdlog::logger& lg() { return log::get("vision_detect"); }

// These texts are the error values of a cut. Failures that carry a cause of their own, such as an
// exit status or a system message, are worded where they arise.
constexpr std::string_view kBadWindow = "固化时间段不对：结束时间必须晚于开始时间";
constexpr std::string_view kNoSegments =
    "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）";
constexpr std::string_view kNoFfmpeg =
    "录像组件异常（ffmpeg 不可用），无法固化片段；已自动记录，请稍后重试或联系支持";
constexpr std::string_view kTooSmall = "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试";
constexpr std::string_view kUnreadable =
    "这段时间的片段都无法读取（拉流进程被强行结束时留下的残片），无法固化";

// The size must exceed this: a clip of exactly 4096 bytes is discarded too.
constexpr std::uint64_t kMinClipBytes = 4096;
constexpr std::size_t kTailChars = 160;
// ffmpeg runs with "-loglevel error"; more than this on stderr is kept from its end only.
constexpr std::size_t kStderrKeep = 64 * 1024;

// f() on the pool when there is one, else on the calling thread.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> file_work(const ClipIo& io, F f) {
  // Without a pool f blocks the calling thread until it is done. The jobs passed in capture
  // copies, so none of them refers to locals of the waiting coroutine.
  if (io.pool == nullptr) co_return f();
  co_return co_await rt::spawn_blocking(*io.pool, std::move(f));
}

// A file that is already gone, or that cannot be deleted, is no error here: the caller has its own
// outcome to report.
void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// All of stderr up to its end. When it is longer than kStderrKeep, the front is dropped up to
// a line start, so a kept line never begins inside an address whose credentials it would
// then show unmasked; a last line longer than that keeps nothing.
asio::awaitable<std::string> read_stderr(asio::posix::stream_descriptor& pipe) {
  std::string text;
  bool cut = false;
  char chunk[4096];
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before ec is looked at, so bytes that arrive together with an end or error are
    // kept.
    text.append(chunk, n);
    // Trimming waits for twice the kept size, so the erase does not run on every read: past 128
    // KiB the text drops to its last 64 KiB. Output that never passes 128 KiB is returned whole.
    if (text.size() > 2 * kStderrKeep) {
      text.erase(0, text.size() - kStderrKeep);
      cut = true;
    }
    if (ec) break;
  }
  if (cut) {
    // After the last trim the text may have grown again to nearly twice the limit, so it is cut
    // once more before the partial first line goes.
    if (text.size() > kStderrKeep) text.erase(0, text.size() - kStderrKeep);
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  co_return text;
}

// "-safe 0" lets the list name absolute paths and has to stand before "-i", the input it applies
// to. "-c copy" joins the streams without encoding them again, so the clip consists of whole
// segments and may reach beyond the requested window. "-y" replaces an existing clip without
// asking.
std::vector<std::string> cut_command(const fs::path& ffmpeg, const fs::path& list,
                                     const fs::path& clip) {
  return {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y",          "-f",
          "concat",        "-safe",        "0",         "-i",    list.string(), "-c",
          "copy",          clip.string()};
}

bool clips_for(std::string_view event_type) {
  return event_type == "intrusion" || event_type == "dock_door_open";
}

}  // namespace

// Pads the event by a minute on both sides. Started 10:00:00 and recovered 10:05:30 gives 09:59:00
// to 10:06:30; without a recovery time the last sighting takes its place.
std::pair<EventInstant, EventInstant> clip_window(const EventRecord& record) {
  const EventInstant last = record.recovered_at.value_or(record.last_seen_at);
  return {record.started_at - 60s, last + 60s};
}

// Puts the list beside the clip: "ev1.mp4" gives "ev1.concat.txt". Cuts to the same clip path
// therefore share one list file and must not overlap.
fs::path concat_list_path(const fs::path& clip_path) {
  fs::path list = clip_path;
  list.replace_extension("concat.txt");
  return list;
}

// Reduces ffmpeg's output to its last line: "a\nb\r\n" gives "b". Credentials are masked on the
// whole text first, since an address cut short by the later steps might no longer be recognised as
// one. Only one final newline is dropped, so output ending in a blank line gives an empty text.
std::string clip_tail_text(std::string_view stderr_text) {
  const std::string text = recording::redact_url_credentials(platform::to_valid_utf8(stderr_text));
  std::string_view rest = text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const auto nl = rest.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return platform::first_chars(line, kTailChars);
}

asio::awaitable<FactsResult> cut_ring_clip_facts(fs::path camera_ring_dir, fs::path clip_path,
                                                 EventInstant start, EventInstant end,
                                                 std::uint32_t segment_seconds, ClipIo io) {
  // An empty window is refused like a reversed one, before any file is touched.
  if (end <= start) co_return std::unexpected(std::string(kBadWindow));
  const EventInstant now = io.clock->system_now();
  auto list_ring = [camera_ring_dir] { return recording::list_segments(camera_ring_dir); };
  const auto listed = co_await file_work(io, std::move(list_ring));
  const auto selected = select_clip_segments(listed, start, end, segment_seconds, now);
  if (selected.empty()) co_return std::unexpected(std::string(kNoSegments));
  // ffmpeg's concat stops at a segment it cannot open and still exits 0, so those stay out.
  auto pick_readable = [selected] { return recording::pick_readable_segments(selected); };
  const recording::JoinPick pick = co_await file_work(io, std::move(pick_readable));
  for (const std::string& name : pick.left_out) {
    lg().warn("vision detect: 固化略过无法读取的片段 {}", name);
  }
  if (pick.kept.empty()) co_return std::unexpected(std::string(kUnreadable));

  // Looked up only once there is something to join, so a window without footage reports that
  // rather than a missing ffmpeg.
  const std::optional<fs::path> ffmpeg = co_await io.find_ffmpeg();
  if (!ffmpeg) co_return std::unexpected(std::string(kNoFfmpeg));

  const fs::path parent = clip_path.parent_path();
  // A bare file name has an empty parent, and then there is no directory to create. A directory
  // that already exists is not an error.
  if (!parent.empty()) {
    auto make_dir = [parent] {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec;
    };
    const std::error_code made = co_await file_work(io, std::move(make_dir));
    if (made) co_return std::unexpected("固化目录创建失败：" + made.message());
  }

  // ffmpeg joins the files in list order, so the order of pick.kept becomes the order of the clip.
  std::vector<fs::path> paths;
  paths.reserve(pick.kept.size());
  for (const auto& r : pick.kept) paths.push_back(r.segment.path);
  const fs::path list = concat_list_path(clip_path);
  std::string list_text = recording::write_concat_list(paths);
  auto write_list = [list, text = std::move(list_text)] {
    return platform::write_file_atomic(list, text);
  };
  auto written = co_await file_work(io, std::move(write_list));
  if (!written) co_return std::unexpected("固化清单写入失败：" + written.error());

  rt::ProcessOptions options;
  options.argv = cut_command(*ffmpeg, list, clip_path);
  options.err = rt::Stdio::Pipe;
  const auto executor = co_await asio::this_coro::executor;
  auto spawned = rt::Process::spawn(executor, options);
  std::optional<rt::ExitStatus> status;
  std::string err_text;
  if (spawned) {
    // A stop of the worker destroys this frame and with it the Process, which kills ffmpeg.
    err_text = co_await read_stderr(*spawned->stderr_pipe());
    // The wait comes after stderr has been read to its end: the other way round, ffmpeg could
    // block on a full pipe and never exit.
    status = co_await spawned->wait();
  }
  // The list goes before any outcome is examined, so a failed start, a failed run and a success
  // all pass through its removal.
  auto remove_list = [list] { remove_quietly(list); };
  co_await file_work(io, std::move(remove_list));

  if (!spawned) co_return std::unexpected("固化进程启动失败：" + spawned.error().message);
  // status is set exactly when the spawn worked, which the return above ensures here. A failed run
  // may leave a partial clip behind, so that is removed before the error goes out.
  if (!status->success()) {
    auto remove_clip = [clip_path] { remove_quietly(clip_path); };
    co_await file_work(io, std::move(remove_clip));
    co_return std::unexpected("固化失败（" + ingest_exit_text(*status) + "）：" +
                              clip_tail_text(err_text));
  }

  // A size that cannot be read, as when no clip was written, counts as too small. The check and
  // the removal are one job on the pool.
  auto check_size = [clip_path] {
    std::error_code ec;
    const auto size = fs::file_size(clip_path, ec);
    if (!ec && size > kMinClipBytes) return true;
    remove_quietly(clip_path);
    return false;
  };
  const bool usable = co_await file_work(io, std::move(check_size));
  if (!usable) co_return std::unexpected(std::string(kTooSmall));

  auto probe_clip = [clip_path] { return recording::probe_mp4(clip_path); };
  const auto probe = co_await file_work(io, std::move(probe_clip));
  // Exit status 0 does not prove that every segment went in, so the clip's own probe is held
  // against the kept segments. An unreadable clip fails as well and is reported as 0.0 seconds.
  if (!probe || !recording::joined_whole(*probe, pick.kept)) {
    auto remove_clip = [clip_path] { remove_quietly(clip_path); };
    co_await file_work(io, std::move(remove_clip));
    co_return std::unexpected(
        fmt::format("固化出的片段不完整（只有 {:.1f} 秒，应有 {} 段录像），已丢弃",
                    probe ? probe->seconds : 0.0, pick.kept.size()));
  }
  const recording::ReadableSegment& last = pick.kept.back();
  // start and end are those of the kept segments, not of the request: a last segment starting
  // 10:06:00 and lasting 58.4 s ends the clip at 10:06:58.4. seconds is the clip's playing time,
  // which is shorter than end minus start when segments are missing in between. gaps are measured
  // against the requested window.
  ClipFacts facts;
  facts.path = clip_path;
  facts.start = pick.kept.front().segment.start;
  facts.end = last.segment.start + std::chrono::duration_cast<EventInstant::duration>(
                                       std::chrono::duration<double>(last.probe.seconds));
  facts.seconds = probe->seconds;
  facts.gaps = recording::coverage_gaps(pick.kept, start, end);
  co_return facts;
}

asio::awaitable<ClipResult> cut_ring_clip(fs::path camera_ring_dir, fs::path clip_path,
                                          EventInstant start, EventInstant end,
                                          std::uint32_t segment_seconds, ClipIo io) {
  auto cut = co_await cut_ring_clip_facts(std::move(camera_ring_dir), std::move(clip_path), start,
                                          end, segment_seconds, std::move(io));
  if (!cut) co_return std::unexpected(std::move(cut.error()));
  co_return std::move(cut->path);
}

// Puts what the clip holds next to what was asked for. The duration is rounded to milliseconds, so
// 61.23456 becomes 61.235, and "complete" is true exactly when there are no gaps.
nlohmann::json clip_detail(const ClipFacts& facts, EventInstant window_start,
                           EventInstant window_end) {
  nlohmann::json gaps = nlohmann::json::array();
  for (const recording::TimeSpan& g : facts.gaps) {
    gaps.push_back({{"from", base::rfc3339_utc(g.from)}, {"to", base::rfc3339_utc(g.to)}});
  }
  return {{"start", base::rfc3339_utc(facts.start)},
          {"end", base::rfc3339_utc(facts.end)},
          {"duration_s", std::round(facts.seconds * 1000) / 1000},
          {"window_start", base::rfc3339_utc(window_start)},
          {"window_end", base::rfc3339_utc(window_end)},
          {"complete", facts.gaps.empty()},
          {"gaps", std::move(gaps)}};
}

namespace {

// The camera's ring directory and segment length (lock held for the copy only).
asio::awaitable<std::pair<fs::path, std::uint32_t>> camera_ring(IngestState& ingest,
                                                                const std::string& camera_id) {
  auto ring = co_await ingest.ring.read();
  co_return std::pair{camera_dir(ring->ring_dir, camera_id), ring->segment_seconds};
}

}  // namespace

asio::awaitable<ClipResult> cut_camera_clip(std::shared_ptr<IngestState> ingest,
                                            std::string camera_id, fs::path clip_path,
                                            EventInstant start, EventInstant end, ClipIo io) {
  // Directory and segment length are copied once, so a later change of the ring settings does not
  // reach a cut already under way.
  auto [dir, segment_seconds] = co_await camera_ring(*ingest, camera_id);
  auto cut = co_await cut_ring_clip(std::move(dir), std::move(clip_path), start, end,
                                    segment_seconds, std::move(io));
  co_return cut;
}

// Actions are handled one at a time, and each push is awaited before the next begins, so entries
// are queued in action order. A long cut therefore delays its own event and the actions behind it.
asio::awaitable<void> process_detect_event(std::shared_ptr<DetectRuntime> runtime,
                                           EventContext context, EventKey key,
                                           std::vector<DetectAction> actions, EventFrames frames,
                                           ClipIo io) {
  for (const DetectAction& action : actions) {
    if (const auto* pause = std::get_if<action::AutoPause>(&action)) {
      // The job holds its own reference to the runtime and its own key, "camera|detector". The
      // pause is applied before the event announcing it is queued.
      auto write_pause = [runtime, key = pause->camera_id + "|" + pause->detector_code] {
        pause_detector(*runtime, key);
      };
      co_await detect_file_work(*runtime, std::move(write_pause));
      nlohmann::json meta =
          build_pause_event(context, pause->camera_id, pause->detector_code, pause->reason);
      std::vector<RoleFrame> no_extra;
      auto pushed = co_await push_outbox_event(*runtime->outbox, std::move(meta), std::nullopt,
                                               std::move(no_extra));
      if (!pushed) lg().warn("vision detect: 自动暂停元事件落箱失败：{}", pushed.error());
      // A pause has no event record, so it must not reach the dereference of action_record below.
      continue;
    }
    const EventRecord& record = *action_record(action);
    nlohmann::json payload = build_vision_event(record, context, key);
    const bool recovered = std::holds_alternative<action::Recovered>(action);

    // Cut only at recovery, when the end of the window is known. An event without a camera has no
    // ring to cut from.
    if (recovered && clips_for(record.event_type) && context.camera_id) {
      const fs::path clip = clips_dir(*runtime) / (record.event_id + ".mp4");
      const auto [start, end] = clip_window(record);
      auto [dir, segment_seconds] = co_await camera_ring(*runtime->ingest, *context.camera_id);
      // io is passed as a copy because later actions in the loop may need it again.
      auto cut =
          co_await cut_ring_clip_facts(std::move(dir), clip, start, end, segment_seconds, io);
      if (cut) {
        payload["evidence_tier"] = "edge_clip";
        payload["clip_ref"] = platform::to_valid_utf8(cut->path.filename().string());
        // What the clip really holds; a window it covers only in part says so here.
        if (payload["detail"].is_object())
          payload["detail"]["clip"] = clip_detail(*cut, start, end);
      } else {
        lg().debug("vision detect: 事件 {} 证据固化失败（保留关键帧档）：{}", record.event_id,
                   cut.error());
      }
    }

    // An opening carries the main and extra frames, a recovery at most one frame under the role
    // "recovered", and an update none. The frames are copied, not moved, as another action in the
    // list may use them too.
    std::optional<std::string> keyframe;
    std::vector<RoleFrame> extra;
    if (std::holds_alternative<action::Opened>(action)) {
      keyframe = frames.keyframe;
      extra = frames.extra;
    } else if (recovered && frames.recovery) {
      extra.emplace_back("recovered", *frames.recovery);
    }
    // An update only carries the event's newest state: it replaces the one still queued.
    const PushKind kind =
        std::holds_alternative<action::Updated>(action) ? PushKind::Update : PushKind::Event;
    auto pushed = co_await push_outbox_event(*runtime->outbox, std::move(payload),
                                             std::move(keyframe), std::move(extra), kind);
    // A failed push is logged and the loop goes on, so one event that cannot be queued does not
    // cost the ones after it.
    if (!pushed) lg().warn("vision detect: 事件落箱失败：{}", pushed.error());
  }
}

}  // namespace hub::vision
