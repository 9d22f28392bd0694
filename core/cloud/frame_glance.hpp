#pragma once
// A look at a Realtime text frame without building its JSON: enough for the session to pass
// over the frames it would drop (replies, presence, rows of other hubs' devices) at about the
// cost of reading them. What it claims holds for every frame read_realtime_frame accepts; a
// frame it cannot judge cheaply is Unsure and takes the full read.
#include <functional>
#include <optional>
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

// Whether the frame names a device `known` holds: the text value of a "device_id" member of
// any object. None when the frame holds a backslash, or ends inside such a value. Without
// escapes the device of a notification's record stands in the frame byte for byte, so a frame
// that names none of them is no notification for one of them.
std::optional<bool> names_a_device_among(std::string_view text,
                                         const std::function<bool(std::string_view)>& known);

}  // namespace hub::cloud
