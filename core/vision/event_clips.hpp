#pragma once
// The step after each event-state update: every action becomes an outbox entry with its key
// frames, a recovered intrusion or dock-door event first gets an evidence clip cut from the
// camera's ring, and an automatic pause is written to the pause list and queued as a meta event.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/segment_join.hpp"
#include "core/rt/clock.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/event_state.hpp"
#include "core/vision/vision_event.hpp"

namespace hub::vision {

using FfmpegLookup = std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>()>;

// What a cut uses of the machine; tests inject their own.
struct ClipIo {
  // File work runs here so the worker task waits, not its thread; inline when null.
  boost::asio::thread_pool* pool = nullptr;
  rt::Clock* clock = &rt::system_clock();  // "now" of the finished-segment rule
  FfmpegLookup find_ffmpeg = recording::find_working_ffmpeg;
};

// The frames the worker chose for the actions of one update.
struct EventFrames {
  std::optional<std::string> keyframe;  // for Opened
  std::vector<RoleFrame> extra;         // for Opened
  std::optional<std::string> recovery;  // for Recovered
};

// Handles the actions in order, each with its clip and outbox write finished before the next.
// Never fails: a clip failure is logged at debug level, a failed push at warning level.
boost::asio::awaitable<void> process_detect_event(std::shared_ptr<DetectRuntime> runtime,
                                                  EventContext context, EventKey key,
                                                  std::vector<DetectAction> actions,
                                                  EventFrames frames, ClipIo io = {});

// [started_at − 60 s, (recovered_at or last_seen_at) + 60 s].
std::pair<EventInstant, EventInstant> clip_window(const EventRecord& record);

// E.concat.txt beside E.mp4: two events cut at once never share a list.
std::filesystem::path concat_list_path(const std::filesystem::path& clip_path);

// The last line of ffmpeg's stderr for a person: UTF-8 repaired, URL credentials masked, a "\r"
// before the line feed dropped, at most 160 characters.
std::string clip_tail_text(std::string_view stderr_text);

// Resolves the camera's ring directory and segment length (ring lock held for the copy only)
// and cuts there. The clip path, or a message for a person.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> cut_camera_clip(
    std::shared_ptr<IngestState> ingest, std::string camera_id, std::filesystem::path clip_path,
    EventInstant start, EventInstant end, ClipIo io = {});

// Joins the finished ring segments overlapping [start, end] into `clip_path` by stream copy.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> cut_ring_clip(
    std::filesystem::path camera_ring_dir, std::filesystem::path clip_path, EventInstant start,
    EventInstant end, std::uint32_t segment_seconds, ClipIo io = {});

// A cut clip as it came out: where its recording starts and ends, how long it plays, and the
// parts of the asked window it lacks.
struct ClipFacts {
  std::filesystem::path path;
  EventInstant start;
  EventInstant end;
  double seconds = 0;
  std::vector<recording::TimeSpan> gaps;
};

// cut_ring_clip with the facts of the clip; segments that cannot be read are left out.
boost::asio::awaitable<std::expected<ClipFacts, std::string>> cut_ring_clip_facts(
    std::filesystem::path camera_ring_dir, std::filesystem::path clip_path, EventInstant start,
    EventInstant end, std::uint32_t segment_seconds, ClipIo io = {});

// detail.clip of a payload: the clip's start, end, playing time, the window and its gaps.
nlohmann::json clip_detail(const ClipFacts& facts, EventInstant window_start,
                           EventInstant window_end);

}  // namespace hub::vision
