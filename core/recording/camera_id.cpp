/*
 * Settles which camera a request means and compares it with the registered one. Text that is blank
 * after trimming counts as absent in both steps.
 */
#include "core/recording/camera_id.hpp"

#include "core/base/api_base.hpp"
#include "core/ws/action_table.hpp"

namespace hub::recording {

std::optional<std::string> resolve_camera_id(const base::HubConfig& config,
                                             const ws::Request& request) {
  if (auto asked = ws::param_text(request, "camera_id")) {
    const std::string_view id = base::trim_white_space(*asked);
    if (!id.empty()) return std::string(id);
  }
  // Stored ids are trimmed too: an id saved with blanks must still match its own camera.
  if (const auto& stored = config.cratescope.camera_id) {
    const std::string_view id = base::trim_white_space(*stored);
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

CameraIdCheck check_camera_id(const std::optional<std::string>& registered,
                              std::string_view requested) {
  if (!registered) return CameraIdCheck::NoneRegistered;
  const std::string_view id = base::trim_white_space(*registered);
  if (id.empty()) return CameraIdCheck::NoneRegistered;
  // Only the registered id was trimmed; requested is compared as given, so callers pass it
  // trimmed, as resolve_camera_id returns it. With "cam1" registered, " cam1" is a Mismatch.
  return id == requested ? CameraIdCheck::Match : CameraIdCheck::Mismatch;
}

}  // namespace hub::recording
