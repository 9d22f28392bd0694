#pragma once
// The recorder supervisor: one ffmpeg child recording the configured camera into segments,
// watched every 5 s, restarted with back-off, stopped for good by its two breakers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/recording/camera_list.hpp"
#include "core/recording/cratescope_state.hpp"
#include "core/recording/recorder_exit.hpp"
#include "core/recording/video_source.hpp"
#include "core/rt/clock.hpp"

namespace hub::recording {

// What the recorder reads of the world besides the configuration; tests inject their own.
struct RecorderEnv {
  rt::Clock* clock = &rt::system_clock();
  std::shared_ptr<CameraLister> cameras = v4l2_camera_lister();
  // Where the recorder's listings of its segments run; none: on its own io thread.
  boost::asio::thread_pool* pool = nullptr;
};

// The camera list, answered from the state's cache while it is younger than 30 s; an empty
// listing never replaces a known list (it only renews its time). The lister runs unlocked.
boost::asio::awaitable<std::vector<VideoDevice>> list_dshow_video_devices(CratescopeState& state,
                                                                          RecorderEnv& env);

// Stores detail, state and updated_at (now) together.
// (Arguments by reference: callers pass named locals, never temporaries, into co_await.)
boost::asio::awaitable<void> set_recorder_status(CratescopeState& state, const std::string& detail,
                                                 RecorderState value, rt::Clock& clock);
boost::asio::awaitable<void> set_segments_dir(CratescopeState& state,
                                              const std::filesystem::path& dir);

// "none", or a salted SHA-256 over user name, NUL and password.
std::string rtsp_credential_digest(const std::optional<CameraCredential>& credential);
// "{source_type}|{device}|{dir}|{w}x{h}@{fps}|{segment_seconds}|{enabled}".
std::string recording_settings_fingerprint(const base::CratescopeSection& section);
// "{settings}|secret:{digest}".
std::string recording_fingerprint(const base::CratescopeSection& section,
                                  const std::optional<CameraCredential>& credential);

// 3 s below 2 failures, then 3 << min(n - 1, 5) capped at 60 s.
std::uint32_t recorder_backoff_secs(std::uint32_t failures);

// Consecutive ends that feed the two breakers.
struct BreakerCounts {
  std::uint32_t input_ended = 0;  // PermissionDenied, or StreamEnded of a non-RTSP source
  std::uint32_t rtsp_ended = 0;   // StreamEnded of an RTSP source
};
enum class Breaker { None, InputEnded, Rtsp };

// Counts one ended run; the breaker it trips (input ended at 5, else RTSP at 30).
Breaker count_recorder_end(BreakerCounts& counts, RecorderExitKind kind, bool is_rtsp);

// The last 40 stderr lines of one run.
struct StderrTail {
  static constexpr std::size_t kLines = 40;
  std::mutex mu;
  std::deque<std::string> lines;
  void push(std::string line);
  std::string joined();
};

// Reads the pipe line by line into the tail until it closes.
boost::asio::awaitable<void> read_recorder_stderr(
    std::unique_ptr<boost::asio::posix::stream_descriptor> pipe, std::shared_ptr<StderrTail> tail);

// The task body; returns only when it gives up (bad directory, source type or command, or a
// breaker). Aborting it kills its child.
boost::asio::awaitable<void> run_recorder_supervisor(base::CratescopeSection section,
                                                     std::optional<CameraCredential> credential,
                                                     std::shared_ptr<CratescopeState> shared,
                                                     std::shared_ptr<RecorderEnv> env);

}  // namespace hub::recording
