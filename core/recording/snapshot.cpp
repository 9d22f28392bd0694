/*
 * Makes a still picture from recorded segments by running ffmpeg, and publishes that picture and
 * the disk use into the shared CratescopeState. A capture lists the directory, picks a segment
 * that should no longer be growing, has ffmpeg write one frame to a temporary file and renames
 * that into place. It touches no shared state: the picture file is its only link to the refresh,
 * which loads the file into the cache once its write time is newer than the cached one. Readers
 * take the file first and fall back on the cache.
 */
#include "core/recording/snapshot.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/base64.hpp"
#include "core/platform/fs.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/rt/process.hpp"
#include "core/rt/timeout.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

constexpr std::size_t kLineChars = 160;

std::optional<SysTime> last_write(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The last line of the masked stderr, cut to 160 characters.
std::string last_stderr_line(std::string_view err) {
  const std::string masked = redact_url_credentials(err);
  std::string_view text = masked;
  if (text.ends_with('\n')) text.remove_suffix(1);
  // The final newline is gone by now, so this finds the break before the last line: "a\nb\n" gives
  // "b", not an empty string.
  const auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return cut_chars(line, kLineChars);
}

// A missing file and an empty one both give 0, so the caller needs one test for "no picture".
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

// Expects the segments in start order. With two or more it takes the last but one, since the last
// may still be growing. A lone segment counts as finished only when its last write is more than
// `segment_seconds` old: at 60, a write 61 s ago qualifies and one exactly 60 s ago does not.
std::optional<SegmentFile> snapshot_source_segment(std::span<const SegmentFile> usable, SysTime now,
                                                   std::uint32_t segment_seconds) {
  if (usable.empty()) return std::nullopt;
  if (usable.size() >= 2) return usable[usable.size() - 2];
  const SegmentFile& only = usable.front();
  if (now > only.modified && now - only.modified > std::chrono::seconds(segment_seconds)) {
    return only;
  }
  return std::nullopt;
}

// "-sseof -2" stands before "-i" because it applies to the input: decoding starts two seconds
// before its end. "scale=480:-2" keeps the aspect ratio with an even height, so 1920x1080 becomes
// 480x270. "-y" lets a temporary file left by an earlier run be overwritten without a prompt.
std::vector<std::string> snapshot_args(const fs::path& source, const fs::path& temp) {
  // "-f mjpeg" because the temporary name has no picture extension to go by.
  return {"-hide_banner", "-loglevel", "error",      "-sseof",       "-2",   "-i", source.string(),
          "-frames:v",    "1",         "-vf",        "scale=480:-2", "-q:v", "5",  "-f",
          "mjpeg",        "-y",        temp.string()};
}

asio::awaitable<Result> capture_snapshot(fs::path ffmpeg, fs::path segment_dir,
                                         std::uint32_t segment_seconds, rt::Clock& clock,
                                         asio::thread_pool* pool) {
  auto listing = list_segments_on(pool, segment_dir);
  const auto listed = co_await std::move(listing);
  // Read after the listing, which may take a while: an earlier time would make segments look
  // younger than they are.
  const SysTime now = clock.system_now();
  const auto usable = usable_segments(listed, now, segment_seconds);
  const auto source = snapshot_source_segment(usable, now, segment_seconds);
  if (!source) co_return std::unexpected(std::string("暂无已收尾片段可抽帧"));
  const fs::path temp = segment_dir / kSnapshotTempFile;
  rt::ProcessOptions o;
  o.argv = snapshot_args(source->path, temp);
  o.argv.insert(o.argv.begin(), ffmpeg.string());
  o.out = rt::Stdio::Null;
  o.err = rt::Stdio::Tail;
  o.die_with_parent = true;
  const auto ex = co_await asio::this_coro::executor;
  auto child = rt::Process::spawn(ex, o);
  if (!child) co_return std::unexpected("抽帧进程启动失败：" + child.error().message);
  // Cancelled here (time limit): the handle goes with this frame and kills the child.
  const rt::ExitStatus status = co_await child->wait();
  if (!status.success()) {
    co_return std::unexpected("抽帧失败（" + status.to_text() + "）：" +
                              last_stderr_line(child->stderr_tail()));
  }
  // ffmpeg 5.1 exits 0 when the seek lands past the end and writes nothing.
  if (file_size_or_zero(temp) == 0) {
    co_return std::unexpected("抽帧失败（" + status.to_text() + "）：没有得到画面");
  }
  std::error_code ec;
  // Both names are in one directory, so the rename replaces the old picture in one step and a
  // reader never meets a half-written one.
  fs::rename(temp, segment_dir / kSnapshotFile, ec);
  if (ec) co_return std::unexpected("快照落盘改名失败：" + ec.message());
  co_return Result{};
}

asio::awaitable<Result> capture_snapshot_within(fs::path ffmpeg, fs::path segment_dir,
                                                std::uint32_t segment_seconds,
                                                rt::Clock::duration limit, rt::Clock& clock,
                                                asio::thread_pool* pool) {
  auto op =
      capture_snapshot(std::move(ffmpeg), std::move(segment_dir), segment_seconds, clock, pool);
  auto limited = rt::with_timeout(std::move(op), limit, clock);
  // Two results are nested: the outer one is empty when the limit ran out, the inner one is the
  // capture's own success or error and is passed on unchanged.
  auto done = co_await std::move(limited);
  if (!done) co_return std::unexpected(std::string(kSnapshotTimeoutText));
  co_return std::move(*done);
}

asio::awaitable<void> refresh_storage_and_snapshot(const fs::path& segment_dir,
                                                   const base::CratescopeSection& section,
                                                   CratescopeState& state, rt::Clock& clock,
                                                   asio::thread_pool* pool) {
  auto listing = list_segments_on(pool, segment_dir);
  const auto listed = co_await std::move(listing);
  const auto usable = usable_segments(listed, clock.system_now(), section.segment_seconds);
  // The span points into `usable` in this frame, which stays alive while the call is awaited.
  co_await refresh_storage_and_snapshot(segment_dir, section, state, clock, usable);
}

asio::awaitable<void> refresh_storage_and_snapshot(const fs::path& segment_dir,
                                                   const base::CratescopeSection& section,
                                                   CratescopeState& state, rt::Clock& clock,
                                                   std::span<const SegmentFile> usable) {
  std::uint64_t used = 0;
  for (const SegmentFile& s : usable) used += s.size_bytes;
  {
    auto status = co_await state.status.write();
    status->disk_used_bytes = used;
    status->disk_cap_bytes = disk_cap_bytes(section.disk_cap_gb);
    // Without usable segments the previous time stays.
    if (!usable.empty()) status->last_segment_at = usable.back().start;
    status->updated_at = clock.system_now();
  }
  const fs::path file = segment_dir / kSnapshotFile;
  // The time is taken before the bytes. If a new picture lands in between, its bytes are cached
  // under the older time and the next refresh loads it again; the other order could pair old bytes
  // with the new time and hide the new picture.
  const auto written = last_write(file);
  if (!written) co_return;
  {
    auto cache = co_await state.snapshot_cache.write();
    if (*cache && (*cache)->captured_at >= *written) co_return;
  }
  auto bytes = platform::read_file(file);
  if (!bytes || bytes->empty()) co_return;
  auto cache = co_await state.snapshot_cache.write();
  *cache = Snapshot{std::move(*bytes), *written};
}

// Returns a copy, so callers do their disk work without holding the guard.
asio::awaitable<fs::path> read_segments_dir(CratescopeState& state) {
  auto guard = co_await state.current_segments_dir.read();
  fs::path copy = *guard;
  co_return copy;
}

std::optional<Snapshot> read_snapshot_in(const fs::path& dir) {
  const fs::path file = dir / kSnapshotFile;
  auto bytes = platform::read_file(file);
  if (!bytes || bytes->empty()) return std::nullopt;
  return Snapshot{std::move(*bytes), last_write(file).value_or(std::chrono::system_clock::now())};
}

asio::awaitable<std::optional<Snapshot>> read_snapshot_file(CratescopeState& state) {
  const fs::path dir = co_await read_segments_dir(state);
  auto fresh = read_snapshot_in(dir);
  auto cache = co_await state.snapshot_cache.write();
  // A readable file replaces the cache whatever its time; otherwise the last cached picture is
  // still served.
  if (fresh) *cache = *fresh;
  std::optional<Snapshot> out = *cache;
  co_return out;
}

nlohmann::json snapshot_reply(const std::optional<Snapshot>& snapshot) {
  if (!snapshot) {
    return {{"image_base64", nullptr},
            {"captured_at", nullptr},
            {"detail", "暂无可用画面（录像未启动或刚启动还没生成快照）"}};
  }
  return {{"image_base64", platform::base64_encode(snapshot->jpeg)},
          {"captured_at", base::rfc3339_utc(snapshot->captured_at)}};
}

}  // namespace hub::recording
