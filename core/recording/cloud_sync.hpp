#pragma once
// One recording cloud sync pass: broken leftovers removed, the segment index and the recorder
// status published, the recordings trimmed to the ring and the cap without touching what the
// cloud protects, then fetch requests and key frames served. The only place that deletes
// recordings, and only a bound hub that records runs it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/config.hpp"
#include "core/recording/cratescope_client.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/fetch_requests.hpp"
#include "core/recording/run_loop.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/clock.hpp"

namespace hub::recording {

inline constexpr std::string_view kSegmentsTable = "pack_video_segments";
inline constexpr std::string_view kRecorderStatusTable = "pack_hub_recorder_status";
inline constexpr std::string_view kKeyFramesTable = "pack_video_keyframes";
inline constexpr std::size_t kProtectedBatch = 100;

// A JSON string in RFC 3339 form (any offset) as a UTC instant; else none.
std::optional<SysTime> parse_rfc3339_value(const nlohmann::json& value);

// The index row of one segment with its end.
nlohmann::json segment_row_json(const CratescopeClient& client, const SegmentFile& segment,
                                SysTime end, const std::optional<std::string>& camera_id);

// The index rows of the usable segments: a file under 4096 bytes only when it is the newest.
nlohmann::json segment_index_rows(const CratescopeClient& client,
                                  std::span<const SegmentFile> usable,
                                  const base::CratescopeSection& section);

// The same rows as the JSON text the upsert sends, written without building them.
std::string segment_index_body(const CratescopeClient& client, std::span<const SegmentFile> usable,
                               const base::CratescopeSection& section);

// "?hub_id=eq.{}&file_name=in.({names})&select=file_name,protected".
std::string protected_lookup_query(std::string_view hub_id, std::span<const std::string> names);
// The same for the names of `segments`.
std::string protected_lookup_query(std::string_view hub_id, std::span<const SegmentFile> segments);

nlohmann::json recorder_status_row(const CratescopeClient& client, const RecorderStatus& status,
                                   SysTime now);

// "受保护录像已超过本地磁盘上限（{MB} MB），..." for the protected bytes.
std::string over_cap_protected_text(std::uint64_t protected_bytes);

// "{org}/keyframes/{id}.jpg", each id encoded as one path segment.
std::string key_frame_object_path(std::string_view organization_id, std::string_view id);

// Removes one recording file of `dir`; the OS cause when it cannot.
std::expected<void, std::string> delete_recording(const std::filesystem::path& dir,
                                                  const std::string& file_name);

struct SyncEnv {
  rt::Clock* clock = &rt::system_clock();
  FetchEnv fetch;
};

// Never fails: every problem is logged and the pass goes on.
boost::asio::awaitable<void> sync_cratescope_cloud(const CratescopeClient& client,
                                                   base::CratescopeSection section,
                                                   CratescopeState& state, SyncEnv env = {});

// One pass of a bound hub: a fresh client (and so a fresh connection pool), then the pass.
boost::asio::awaitable<void> run_cratescope_sync(CloudSyncTarget target,
                                                 base::CratescopeSection section,
                                                 std::shared_ptr<CratescopeState> state,
                                                 boost::asio::thread_pool& pool);

}  // namespace hub::recording
