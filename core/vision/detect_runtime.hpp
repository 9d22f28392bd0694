#pragma once
// The shared state of the detection workers: their directory, the saturation of each camera,
// the detection outbox and the pause list kept in detect-paused.json.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/camera/ingest_state.hpp"
#include "core/camera/recorder_book.hpp"
#include "core/rt/rwlock.hpp"
#include "core/rt/task.hpp"
#include "core/vision/detection_outbox.hpp"
#include "core/vision/event_state.hpp"
#include "core/vision/saturation.hpp"

namespace hub::vision {

// The running detection worker of one camera.
struct WorkerHandle {
  std::string fingerprint;  // of the plan it was started with
  StopFlag stop;            // shared with the worker and its frame pump
  rt::Task task;
};

// The exclusive locks stand where a plain asynchronous mutex is enough (write() only).
struct DetectRuntime {
  DetectRuntime(std::filesystem::path dir, std::shared_ptr<IngestState> ingest_state,
                std::shared_ptr<DetectionOutbox> loaded_outbox)
      : detect_dir(std::move(dir)),
        paused_path(detect_dir / "detect-paused.json"),
        ingest(std::move(ingest_state)),
        outbox(std::move(loaded_outbox)) {}

  const std::filesystem::path detect_dir;
  const std::filesystem::path paused_path;
  const std::shared_ptr<IngestState> ingest;
  const std::shared_ptr<DetectionOutbox> outbox;
  rt::RwLock<std::map<std::string, CameraSaturation>> saturation;
  rt::RwLock<NvrBook> nvr_book;
  rt::RwLock<std::map<std::string, WorkerHandle>> workers;  // the reconcile's only
  // Recorder-level events, which belong to no single worker.
  rt::RwLock<EventGuard> event_guard{new_event_guard(kEventRateLimit, kEventFlapLimit)};
};

// Creates `dir` and its "clips" folder (failures ignored: the writers there report them),
// removes the temp files interrupted writes left in both and loads the outbox of `dir`, whose
// file work then runs on `pool` (inline when null). The pause list is not read here.
std::shared_ptr<DetectRuntime> new_detect_runtime(const std::filesystem::path& dir,
                                                  std::shared_ptr<IngestState> ingest,
                                                  boost::asio::thread_pool* pool = nullptr);

// f() where the runtime does its file work: the outbox's pool.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> detect_file_work(const DetectRuntime& runtime,
                                                                  F f) {
  co_return co_await outbox_file_work(*runtime.outbox, std::move(f));
}

std::filesystem::path clips_dir(const DetectRuntime& runtime);

// The pause list: guard keys "camera|detector" in insertion order. It has no copy in memory;
// every call reads the file, and a missing, unreadable or malformed file is an empty list.
// Writes replace the file whole and fail silently, keeping the old file.
std::vector<std::string> load_paused_detectors(const DetectRuntime& runtime);
void save_paused_detectors(const DetectRuntime& runtime, const std::vector<std::string>& entries);
// Adds the key unless it is there already (then the file is not rewritten).
void pause_detector(const DetectRuntime& runtime, std::string_view key);
// The entries of one camera, whole, in file order.
std::vector<std::string> paused_for_camera(const DetectRuntime& runtime,
                                           std::string_view camera_id);
// Lifts every pause of the camera (its worker restarts with a changed specification).
void unpause_camera(const DetectRuntime& runtime, std::string_view camera_id);

// The "vision_detect.status" data: {"saturation", "paused", "outbox_pending"}. Takes the
// saturation lock and the outbox lock one after the other; the pause list is read on the
// runtime's pool.
boost::asio::awaitable<nlohmann::json> detect_status_json(DetectRuntime& runtime);

}  // namespace hub::vision
