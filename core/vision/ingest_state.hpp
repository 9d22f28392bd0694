#pragma once
// The shared state of the vision ingest: where the vision ring lives and the vision switches.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/base/config.hpp"
#include "core/rt/rwlock.hpp"

namespace hub::vision {

// Where the ring lives and how long it keeps finished segments.
struct RingSettings {
  std::filesystem::path ring_dir;
  std::int64_t ring_seconds = 600;
  std::uint32_t segment_seconds = 60;
};

struct IngestState {
  IngestState(RingSettings r, bool on, bool dev_sources)
      : ring(std::move(r)), enabled(on), dev_sources_enabled(dev_sources) {}

  rt::RwLock<RingSettings> ring;
  std::atomic<bool> enabled;
  std::atomic<bool> dev_sources_enabled;
};

// Ring "vision-ring" in the hub data directory, durations and switches from [vision]. Creates
// no directory.
std::shared_ptr<IngestState> new_ingest_state(const base::HubConfig& config);

}  // namespace hub::vision
