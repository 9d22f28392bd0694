// What the cheap looks at a Realtime frame claim must hold for the full read of the same text:
// a frame they let the session pass over is no notification for one of its devices.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cloud/frame_glance.hpp"
#include "core/cloud/realtime_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using hub::cloud::FrameGlance;
  using hub::cloud::RealtimeFrameKind;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const hub::cloud::RealtimeFrame full = hub::cloud::read_realtime_frame(text);
  const bool notification = full.kind == RealtimeFrameKind::Notification;
  const FrameGlance glance = hub::cloud::glance_realtime_frame(text);
  if (glance.kind == FrameGlance::Kind::NotNotification && notification) std::abort();
  if (glance.kind == FrameGlance::Kind::Notification && notification &&
      glance.device != full.device_id) {
    std::abort();
  }
  const auto named =
      hub::cloud::names_a_device_among(text, [](std::string_view id) { return id == "d1"; });
  if (named && !*named && notification && full.device_id == "d1") std::abort();
  return 0;
}
