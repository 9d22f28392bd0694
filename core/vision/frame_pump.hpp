#pragma once
// The frame pump of one camera's detection worker: ffmpeg turns the camera's analysis stream
// into JPEG images at 8 per second on its stdout; the pump cuts and decodes them and leaves
// only the newest in a one-frame slot. It restarts ffmpeg with back-off and ends on `stop`.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/camera/ingest_state.hpp"
#include "core/detect/analysis_frame.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/rwlock.hpp"
#include "core/vision/detect_runtime.hpp"

namespace hub::vision {

// The newest frame with the monotonic instant it was handed over; used as a mutex (write()).
using FrameSlot = rt::RwLock<std::optional<std::pair<AnalysisFrame, rt::Clock::time_point>>>;
using FrameCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// `ffmpeg`, the input arguments, then MJPEG at 8 fps without audio to stdout.
std::vector<std::string> detect_pump_command(const std::filesystem::path& ffmpeg,
                                             const std::vector<std::string>& input_args);

// Runs until it finds `stop` set or is aborted (which kills its ffmpeg). Every wait and time-out
// reads `clock`, which must outlive the task.
boost::asio::awaitable<void> run_detect_pump(std::string camera_id,
                                             std::shared_ptr<DetectRuntime> runtime,
                                             std::shared_ptr<FrameSlot> latest_frame,
                                             FrameCounter frames_decoded, StopFlag stop,
                                             rt::Clock& clock = rt::system_clock());

}  // namespace hub::vision
