#pragma once
// The preview picture: captured with ffmpeg from the end of the newest finished segment into
// "snapshot.jpg" of the segment directory, kept in memory, and sent as base64.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/clock.hpp"

namespace hub::recording {

inline constexpr std::string_view kSnapshotFile = "snapshot.jpg";
inline constexpr std::string_view kSnapshotTempFile = "snapshot.jpg.tmp";
inline constexpr std::string_view kSnapshotTimeoutText = "抽帧超时";

// The segment before the newest; a lone segment only once it has not been written for more
// than `segment_seconds`.
std::optional<SegmentFile> snapshot_source_segment(std::span<const SegmentFile> usable, SysTime now,
                                                   std::uint32_t segment_seconds);

// ffmpeg's arguments: one frame 2 s before the end, 480 wide, JPEG quality 5, into `temp`.
std::vector<std::string> snapshot_args(const std::filesystem::path& source,
                                       const std::filesystem::path& temp);

// One capture, renamed over snapshot.jpg only when ffmpeg left a non-empty picture. When the
// caller stops waiting (cancellation), the ffmpeg child is killed and nothing is renamed.
// The segments are listed on `pool` when there is one (see list_segments_on).
boost::asio::awaitable<std::expected<void, std::string>> capture_snapshot(
    std::filesystem::path ffmpeg, std::filesystem::path segment_dir, std::uint32_t segment_seconds,
    rt::Clock& clock, boost::asio::thread_pool* pool = nullptr);

// capture_snapshot within `limit`; "抽帧超时" when it runs out (the child is killed then).
boost::asio::awaitable<std::expected<void, std::string>> capture_snapshot_within(
    std::filesystem::path ffmpeg, std::filesystem::path segment_dir, std::uint32_t segment_seconds,
    rt::Clock::duration limit, rt::Clock& clock, boost::asio::thread_pool* pool = nullptr);

// The disk figures of the status from the usable segments, then snapshot.jpg into the cache
// when it is newer than the kept picture. Never fails. The segments are listed on `pool` when
// there is one (see list_segments_on).
boost::asio::awaitable<void> refresh_storage_and_snapshot(const std::filesystem::path& segment_dir,
                                                          const base::CratescopeSection& section,
                                                          CratescopeState& state, rt::Clock& clock,
                                                          boost::asio::thread_pool* pool = nullptr);
// The same from the usable segments of a listing the caller has just made.
boost::asio::awaitable<void> refresh_storage_and_snapshot(const std::filesystem::path& segment_dir,
                                                          const base::CratescopeSection& section,
                                                          CratescopeState& state, rt::Clock& clock,
                                                          std::span<const SegmentFile> usable);

boost::asio::awaitable<std::filesystem::path> read_segments_dir(CratescopeState& state);

// A non-empty snapshot.jpg of `dir` with its last-write time (now when unreadable).
std::optional<Snapshot> read_snapshot_in(const std::filesystem::path& dir);

// snapshot.jpg of the current directory (kept as the last picture), else the last kept.
boost::asio::awaitable<std::optional<Snapshot>> read_snapshot_file(CratescopeState& state);

// {image_base64, captured_at}, or both null with "暂无可用画面（录像未启动或刚启动还没生成快照）".
nlohmann::json snapshot_reply(const std::optional<Snapshot>& snapshot);

}  // namespace hub::recording
