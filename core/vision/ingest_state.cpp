#include "core/vision/ingest_state.hpp"

#include "core/base/config_file.hpp"

namespace hub::vision {

std::shared_ptr<IngestState> new_ingest_state(const base::HubConfig& config) {
  const base::VisionSection& v = config.vision;
  return std::make_shared<IngestState>(
      RingSettings{base::hub_data_dir() / "vision-ring", v.ring_seconds, v.segment_seconds},
      v.enabled, v.dev_sources_enabled);
}

}  // namespace hub::vision
