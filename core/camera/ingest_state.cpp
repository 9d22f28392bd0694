/*
 * Builds the ingest's shared state from the configuration and answers the questions that depend on
 * it: which directory, adapter and input arguments belong to a source. The same ONVIF adapter
 * object is handed out on each request, so stream addresses cached on it by one task are there for
 * the others.
 */
#include "core/camera/ingest_state.hpp"

#include "core/base/api_base.hpp"
#include "core/base/config_file.hpp"

namespace hub::vision {

std::shared_ptr<IngestState> new_ingest_state(const base::HubConfig& config) {
  const base::VisionSection& v = config.vision;
  return std::make_shared<IngestState>(
      RingSettings{base::hub_data_dir() / "vision-ring", v.ring_seconds, v.segment_seconds},
      v.enabled, v.dev_sources_enabled);
}

SharedStatus new_source_status(const IngestSource& source,
                               const std::filesystem::path& camera_ring_dir) {
  return std::make_shared<rt::RwLock<IngestSourceStatus>>(IngestSourceStatus{
      .source_id = source.id,
      .adapter_code = source.adapter_code,
      .message = "正在启动",
      .ring_dir = camera_ring_dir.string(),
      .note = std::string(kIngestNote),
      .newest_segment_start = std::nullopt,
      .state = IngestRunState::Starting,
  });
}

std::filesystem::path camera_dir(const std::filesystem::path& ring_dir,
                                 std::string_view camera_id) {
  // An empty name would make the result the ring directory itself, and this camera's segments
  // would then lie beside the other cameras' directories.
  std::string name = sanitize_path_component(camera_id);
  if (name.empty()) name = "unknown";
  return ring_dir / name;
}

std::shared_ptr<SourceAdapter> adapter_for_code(const IngestState& state, std::string_view code,
                                                bool dev_sources_enabled) {
  if (base::trim_white_space(code) == "generic_onvif_rtsp") return state.onvif_adapter;
  return source_adapter_for(code, dev_sources_enabled);
}

InputArgs analysis_input_args(const IngestState& state, const IngestSource& source) {
  // The switch is read once, so validation and adapter choice agree even if it changes in between.
  const bool dev = state.dev_sources_enabled.load();
  if (auto message = validate_camera_source(source, dev)) return std::unexpected(*message);
  const auto method = adapter_for_code(state, source.adapter_code, dev);
  // False asks for the sub stream, matching the flag under which the ONVIF lookup stores it.
  return method->input_args(source, false);
}

bool hub_config_switch(const IngestState& state) { return state.enabled.load(); }

}  // namespace hub::vision
