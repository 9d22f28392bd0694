#pragma once
// The shared state of the detection workers: their directory, the saturation of each camera,
// the detection outbox and where the pause list is kept.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/rwlock.hpp"
#include "core/vision/ingest_state.hpp"
#include "core/vision/outbox_record.hpp"
#include "core/vision/saturation.hpp"

namespace hub::vision {

// The exclusive locks stand where a plain asynchronous mutex is enough (write() only).
struct DetectRuntime {
  DetectRuntime(std::filesystem::path dir, std::shared_ptr<IngestState> ingest_state)
      : detect_dir(std::move(dir)),
        ingest(std::move(ingest_state)),
        paused_path(detect_dir / "detect-paused.json") {}

  const std::filesystem::path detect_dir;
  const std::shared_ptr<IngestState> ingest;
  const std::filesystem::path paused_path;
  rt::RwLock<std::map<std::string, CameraSaturation>> saturation;
  rt::RwLock<std::vector<OutboxEntry>> outbox;
};

// Creates `dir` and its "clips" folder (failures ignored: the writers there report them) and
// sets the pause-list path; the outbox starts empty.
std::shared_ptr<DetectRuntime> new_detect_runtime(const std::filesystem::path& dir,
                                                  std::shared_ptr<IngestState> ingest);

}  // namespace hub::vision
