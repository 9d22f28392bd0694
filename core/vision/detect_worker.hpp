#pragma once
// The detection worker of one covered camera: it samples the newest frame of its frame pump at
// the fastest rate its detectors ask for, runs them, turns their verdicts into events with its
// own event guard (recorder-level events go through the runtime's shared one) and hands every
// observation's actions to the clip step. The reconcile keeps one worker per covered camera.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/frame_pump.hpp"
#include "core/vision/vision_event.hpp"
#include "core/vision/worker_plan.hpp"

namespace hub::vision {

using JpegBytes = std::vector<std::uint8_t>;
using ExtraKeyFrames = std::vector<std::pair<std::string, JpegBytes>>;

// What a worker reaches outside itself; tests swap the pieces.
struct WorkerEnv {
  using EventStep = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<DetectRuntime>, EventContext, EventKey, std::vector<DetectAction>,
      std::optional<JpegBytes>, ExtraKeyFrames, std::optional<JpegBytes>)>;
  using PumpStarter = std::function<rt::Task(std::string camera_id, std::shared_ptr<DetectRuntime>,
                                             std::shared_ptr<FrameSlot>, FrameCounter, StopFlag)>;
  using SlotBuilder = std::function<std::vector<DetectorSlot>(const WorkerPlan&)>;

  rt::Clock* clock = &rt::system_clock();  // must outlive the workers
  EventStep event_step;                    // empty: process_detect_event
  PumpStarter start_pump;                  // empty: run_detect_pump on the worker's executor
  SlotBuilder build_slots;                 // empty: build_detector_slots
  // The clip step's file work; inline on the worker's thread when null.
  boost::asio::thread_pool* clip_pool = nullptr;
};

std::shared_ptr<const WorkerEnv> default_worker_env();

// The tick period: 1000 ms over the largest sample rate, held to 1..8 per second.
std::chrono::milliseconds worker_period(const std::vector<DetectorSlot>& slots);

// Runs until `stop` is found set at a tick or the task is aborted; either way the pump goes too.
boost::asio::awaitable<void> run_detect_worker(WorkerPlan plan,
                                               std::shared_ptr<DetectRuntime> runtime,
                                               StopFlag stop,
                                               std::shared_ptr<const WorkerEnv> env = nullptr);

// One worker per plan's camera: gone cameras are stopped, changed plans restarted with the
// camera's pauses lifted, new ones started; the recorders' expected counts refreshed.
boost::asio::awaitable<void> reconcile_detect_workers(
    std::vector<WorkerPlan> plans, std::shared_ptr<DetectRuntime> runtime,
    std::shared_ptr<const WorkerEnv> env = nullptr);

}  // namespace hub::vision
