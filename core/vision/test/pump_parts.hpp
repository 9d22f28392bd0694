#pragma once
// What a detection worker shares with its frame pump, over a fresh ingest state, for the pump
// tests.
#include <atomic>
#include <filesystem>
#include <memory>

#include "core/vision/frame_pump.hpp"

namespace hub::vision::test {

struct PumpParts {
  PumpParts(const std::filesystem::path& root, bool dev_sources)
      : state(std::make_shared<IngestState>(RingSettings{}, true, dev_sources)),
        detect(new_detect_runtime(root / "vision-detect", state)) {}

  std::shared_ptr<IngestState> state;
  std::shared_ptr<DetectRuntime> detect;
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  FrameCounter decoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace hub::vision::test
