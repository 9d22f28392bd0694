#pragma once
// A look at a Realtime text frame without building its JSON: enough for the session to pass
// over the frames it would drop (replies, presence, rows of other hubs' devices) at about the
// cost of reading them. What it claims holds for every frame read_realtime_frame accepts; a
// frame it cannot judge cheaply is Unsure and takes the full read.
#include <string_view>

namespace hub::cloud {

struct FrameGlance {
  enum class Kind {
    NotNotification,  // read_realtime_frame gives no Notification
    Notification,     // a Notification with `device` as its device text, or not JSON at all
    Unsure,
  } kind = Kind::Unsure;
  std::string_view device;  // Notification: a view into the frame
};

FrameGlance glance_realtime_frame(std::string_view text);

}  // namespace hub::cloud
