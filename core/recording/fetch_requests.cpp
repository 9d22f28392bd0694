/*
 * Serves the cloud's queued requests for recorded video, one pass per call. serve_fetch_requests
 * claims a row, then produce reads its window and chooses the readable local segments; a single
 * one is uploaded as it is, several go through join_and_upload, where ffmpeg copies them into one
 * temporary file. Failures travel up as text in std::expected and end in the row's error column,
 * so one bad request does not stop the next. The claim must come before the work, since the row's
 * status keeps two parties from serving the same request.
 */
#include "core/recording/fetch_requests.hpp"

#include <fmt/format.h>

#include <variant>

#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/http.hpp"
#include "core/recording/cloud_sync.hpp"
#include "core/recording/fetch_window.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/mp4_probe.hpp"
#include "core/recording/segment_join.hpp"
#include "core/recording/segments.hpp"
#include "core/recording/temp_files.hpp"
#include "core/rt/blocking.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;
using namespace std::chrono_literals;

spdlog::logger& lg() { return log::get("recording"); }

// These texts reach the cloud row: produce returns them as the error and serve_fetch_requests
// stores them with status failed.
constexpr std::string_view kNoWindow = "找不到这个打包窗口，无法调取录像";
constexpr std::string_view kNoStart = "打包窗口缺少开始时间，无法调取录像";
constexpr std::string_view kNoSegments =
    "这段时间在本机没有找到录像片段（可能已被清理或当时未在录像）";
constexpr std::string_view kNoFfmpeg =
    "录像组件异常（ffmpeg 不可用），录像拼接无法执行；已自动记录，请稍后重试或联系支持";
constexpr std::string_view kJoinFailed = "多段录像拼接失败，请重试或联系支持";
constexpr std::string_view kUnreadable =
    "这段时间的录像片段都无法读取（录像进程被强行结束时留下的残片），无法调取录像";

std::string window_too_long(std::chrono::hours longest) {
  return fmt::format("打包窗口超过本机录像能保留的时长（{} 小时），无法调取录像", longest.count());
}

std::string concat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// What a request produced: the object path, or the failure text.
using Outcome = std::expected<std::string, std::string>;

// A served window: the object path, and what it lacks ("" when the window is covered).
struct Fetched {
  std::string object_path;
  std::string note;
};

// Null when the key is absent or its value is not a string, JSON null included. The pointer goes
// into the row and is valid only while that JSON lives.
const std::string* string_at(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

asio::awaitable<Outcome> upload_file(const CratescopeClient& client, std::string object_path,
                                     cloud::UploadFile file) {
  auto sent =
      co_await cratescope_storage_upload_file(client, object_path, "video/mp4", std::move(file));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return object_path;
}

// Works through a list file and a joined file in the temp directory. Once this pass has written
// one of them, the later returns delete it, so a new early return must do so too.
asio::awaitable<Outcome> join_and_upload(const CratescopeClient& client,
                                         std::span<const ReadableSegment> kept,
                                         const std::string& id, std::string object_path,
                                         const FetchEnv& env) {
  std::vector<fs::path> paths;
  for (const ReadableSegment& r : kept) paths.push_back(r.segment.path);
  const auto dir = cratescope_temp_dir();
  if (!dir) co_return std::unexpected(concat("写拼接清单失败：", dir.error()));
  const fs::path list = *dir / concat_list_file_name(id);
  const fs::path joined = *dir / joined_video_file_name(id);
  std::error_code ec;
  fs::remove(list, ec);  // a leftover of an earlier pass of this process
  // An error carries its own text; a plain false is reported as EEXIST, the name being taken
  // despite the remove above.
  auto written = platform::create_file_exclusive(list, write_concat_list(paths));
  if (!written || !*written) {
    co_return std::unexpected(
        concat("写拼接清单失败：", written ? std::strerror(EEXIST) : written.error()));
  }
  const auto ffmpeg = co_await find_kept_working_ffmpeg();
  if (!ffmpeg) {
    fs::remove(list, ec);
    co_return std::unexpected(std::string(kNoFfmpeg));
  }
  // "-safe 0" lets the concat demuxer take absolute paths, "-c copy" joins without re-encoding,
  // and "-y" overwrites a joined file left under the same name.
  std::vector<std::string> argv = {ffmpeg->string(),
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "concat",
                                   "-safe",
                                   "0",
                                   "-i",
                                   list.string(),
                                   "-c",
                                   "copy",
                                   "-y",
                                   joined.string()};
  auto run = co_await run_tool_within(std::move(argv), env.concat_limit, *env.clock);
  fs::remove(list, ec);
  // Only a failure to start casts doubt on the kept ffmpeg, so that the next lookup probes again.
  // A timeout or a failing exit code falls through to the join failure below.
  if (!run && !run.error().timed_out) {
    distrust_kept_ffmpeg();
    co_return std::unexpected(concat("拼接录像启动失败：", run.error().text));
  }
  // Without a result, only the time limit is left as the cause here; part of the output may
  // already be written.
  if (!run || !run->success()) {
    fs::remove(joined, ec);
    co_return std::unexpected(std::string(kJoinFailed));
  }
  // ffmpeg's exit code alone does not say the join took every segment.
  const auto probe = probe_mp4(joined);
  if (!probe || !joined_whole(*probe, kept)) {
    lg().warn("cratescope: 调取任务 {} 拼接结果不完整（{} 秒，应为 {} 段之和）", id,
              probe ? probe->seconds : 0.0, kept.size());
    fs::remove(joined, ec);
    co_return std::unexpected(std::string(kJoinFailed));
  }
  auto file = cloud::open_upload_file(joined);
  if (!file) {
    fs::remove(joined, ec);
    co_return std::unexpected(concat("读取拼接录像失败：", file.error()));
  }
  auto out = co_await upload_file(client, std::move(object_path), std::move(*file));
  fs::remove(joined, ec);
  co_return out;
}

// Turns one claimed request into an uploaded video, or into the text that says why not. The
// window's row and length are checked before any segment is listed or read.
asio::awaitable<std::expected<Fetched, std::string>> produce(
    const CratescopeClient& client, const fs::path& dir, const base::CratescopeSection& section,
    const std::string& id, const std::string& window_id, const FetchEnv& env) {
  const std::string query = "?id=eq." + http::encode_query_value(window_id) +
                            "&select=opened_at,closed_at,organization_id";
  auto window = co_await cratescope_rest_request(
      client, http::Method::Get, std::string(kWindowsTable), query, std::nullopt, std::nullopt);
  if (!window) co_return std::unexpected(concat("读取打包窗口失败：", window.error()));
  if (!window->is_array() || window->empty() || !window->front().is_object()) {
    co_return std::unexpected(std::string(kNoWindow));
  }
  const json& row = window->front();
  const auto start = parse_rfc3339_value(row.value("opened_at", json()));
  if (!start) co_return std::unexpected(std::string(kNoStart));
  // Without a usable closing time the window is taken as one minute long: opened at 10:00:00, it
  // ends at 10:01:00.
  const SysTime end = parse_rfc3339_value(row.value("closed_at", json())).value_or(*start + 60s);
  // A window longer than the ring would copy all of it into the temp directory.
  // Whole seconds: the difference of two far-apart nanosecond instants would overflow.
  const auto seconds_of = [](SysTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  };
  const std::chrono::hours longest = longest_fetch_window(section.ring_hours);
  // Exactly the limit passes: with ring_hours 48, a difference of 172800 s is served and 172801 s
  // is refused.
  if (seconds_of(end) - seconds_of(*start) > longest) {
    co_return std::unexpected(window_too_long(longest));
  }

  auto listing = list_segments_on(client.cloud.pool, dir);
  const auto listed = co_await std::move(listing);
  const auto usable = usable_segments(listed, env.clock->system_now(), section.segment_seconds);
  const auto chosen = select_window_segments(usable, *start, end, section.segment_seconds);
  if (chosen.empty()) co_return std::unexpected(std::string(kNoSegments));

  // Copied by value so that the job on the pool owns its segments; the chosen pointers lead into
  // this coroutine's frame.
  std::vector<SegmentFile> candidates;
  for (const SegmentFile* s : chosen) candidates.push_back(*s);
  // Each candidate's index is read from its file.
  auto pick_readable = [candidates = std::move(candidates)] {
    return pick_readable_segments(candidates);
  };
  const JoinPick pick = co_await rt::spawn_blocking(*client.cloud.pool, std::move(pick_readable));
  for (const std::string& name : pick.left_out) {
    lg().warn("cratescope: 调取任务 {} 略过无法读取的录像片段 {}", id, name);
  }
  if (pick.kept.empty()) co_return std::unexpected(std::string(kUnreadable));
  Fetched fetched;
  // Measured against the window itself, without the 10 s margins that select_window_segments adds.
  const auto gaps = coverage_gaps(pick.kept, *start, end);
  if (!gaps.empty()) {
    // What the upload really plays: the join is checked to hold every kept segment.
    double seconds = 0;
    // Whole segments are played, so the sum can exceed the window: two kept segments of 300 s read
    // as 600.0 even for a shorter window.
    for (const ReadableSegment& r : pick.kept) seconds += r.probe.seconds;
    fetched.note = fmt::format("录像不完整（可播放 {:.1f} 秒），这些时段没有可读的录像：{}",
                               seconds, gap_list_text(gaps));
  }

  const std::string* org = string_at(row, "organization_id");
  // The window's own organization names the folder; the client's is used when the row has none.
  std::string object_path = fetch_object_path(org ? *org : client.organization_id(), id);
  Outcome sent;
  // A single segment needs neither ffmpeg nor a temp file, so it can be served even when ffmpeg is
  // missing.
  if (pick.kept.size() == 1) {
    auto file = cloud::open_upload_file(pick.kept.front().segment.path);
    if (!file) co_return std::unexpected(concat("读取录像片段失败：", file.error()));
    sent = co_await upload_file(client, std::move(object_path), std::move(*file));
  } else {
    sent = co_await join_and_upload(client, pick.kept, id, std::move(object_path), env);
  }
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  fetched.object_path = std::move(*sent);
  co_return fetched;
}

}  // namespace

std::string concat_list_file_name(std::string_view request_id) {
  return "cratescope-concat-" + temp_file_key(request_id) + ".txt";
}

std::string joined_video_file_name(std::string_view request_id) {
  return "cratescope-fetch-" + temp_file_key(request_id) + ".mp4";
}

// Organization o1 and request r7 give o1/fetch/r7.mp4. Encoding keeps a slash inside an id from
// adding a folder level.
std::string fetch_object_path(std::string_view organization_id, std::string_view request_id) {
  return http::encode_path_segment(organization_id) + "/fetch/" +
         http::encode_path_segment(request_id) + ".mp4";
}

// The directory, section and environment are taken by value so that the coroutine's frame owns
// them; the client is a reference and must stay alive until the coroutine ends.
asio::awaitable<void> serve_fetch_requests(const CratescopeClient& client, fs::path dir,
                                           base::CratescopeSection section, FetchEnv env) {
  const std::string pull = "?hub_id=eq." + http::encode_query_value(client.hub_id) +
                           "&status=eq.queued&order=created_at.asc&limit=5"
                           "&select=id,window_id,organization_id";
  auto rows =
      co_await cratescope_rest_request(client, http::Method::Get, std::string(kFetchRequestsTable),
                                       pull, std::nullopt, std::nullopt);
  if (!rows) {
    lg().warn("cratescope: 拉取调取任务失败：{}", rows.error());
    co_return;
  }
  if (!rows->is_array()) co_return;
  // Bounds the pass even if the reply holds more rows than asked for. Malformed rows count too,
  // since the counter moves before the checks.
  std::size_t served = 0;
  for (const json& row : *rows) {
    if (served == 5) break;
    ++served;
    if (!row.is_object()) continue;
    const std::string* id_at = string_at(row, "id");
    const std::string* window_at = string_at(row, "window_id");
    if (id_at == nullptr || window_at == nullptr) continue;
    const std::string id = *id_at;
    const std::string window_id = *window_at;
    const std::string by_id = "?id=eq." + http::encode_query_value(id);

    json claim_body = {{"status", "fetching"}};
    // The claim is a compare-and-set: the filter repeats status queued, so only a row still
    // waiting is changed, and return=representation sends back the changed rows. If the row has
    // left that status since the pull, nothing matches and the array is empty.
    auto claim = co_await cratescope_rest_request(
        client, http::Method::Patch, std::string(kFetchRequestsTable), by_id + "&status=eq.queued",
        std::string("return=representation"), std::move(claim_body));
    if (!claim) {
      lg().warn("cratescope: 领取调取任务 {} 失败：{}", id, claim.error());
      continue;
    }
    if (!claim->is_array() || claim->empty()) continue;  // another party got there first

    const auto outcome = co_await produce(client, dir, section, id, window_id, env);
    const std::string now = base::rfc3339_utc(env.clock->system_now());
    // A failed request is finished too: its status is no longer queued, so later pulls leave it
    // alone.
    json body =
        outcome
            ? json{{"status", "done"}, {"cloud_path", outcome->object_path}, {"completed_at", now}}
            : json{{"status", "failed"}, {"error", outcome.error()}, {"completed_at", now}};
    // A served window that lacks part of its video says so on its row.
    if (outcome && !outcome->note.empty()) body["error"] = outcome->note;
    // Filtered by id alone, as the claim has set the status to fetching and the queued filter
    // would match nothing.
    auto back = co_await cratescope_rest_request(
        client, http::Method::Patch, std::string(kFetchRequestsTable), by_id,
        std::string("return=representation"), std::move(body));
    if (!back) lg().warn("cratescope: 回写调取任务 {} 状态失败：{}", id, back.error());
  }
}

}  // namespace hub::recording
