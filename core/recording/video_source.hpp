#pragma once
// The three kinds of video source (USB camera, RTSP camera, test pattern) as ffmpeg input
// arguments, the RTSP address with the camera credential, and the automatic camera choice.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.hpp"
#include "core/recording/video_device.hpp"

namespace hub::recording {

struct CameraCredential {
  std::string username;
  base::Secret password;
  friend bool operator==(const CameraCredential&, const CameraCredential&) = default;
};

struct SourceSettings {
  std::string device;
  std::optional<CameraCredential> credential;
  std::optional<std::string> discovered_device;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
};

// ffmpeg input arguments, or a message for people saying what is missing.
using InputArgs = std::expected<std::vector<std::string>, std::string>;

class VideoSourceAdapter {
 public:
  virtual ~VideoSourceAdapter() = default;
  virtual std::string_view name() const = 0;
  virtual InputArgs input_args(const SourceSettings& settings) const = 0;
  virtual bool is_ready(const SourceSettings& settings) const = 0;
};

// The adapter of a source type: trimmed, then exactly "uvc", "rtsp" or "lavfi".
const VideoSourceAdapter* video_source_adapter_for(std::string_view source_type);
// "uvc", "rtsp", "lavfi".
std::span<const std::string_view> supported_source_types();
bool is_rtsp_source(std::string_view source_type);

// The configured device trimmed, else the discovered one trimmed; none when both are blank.
std::optional<std::string> effective_camera_device(const SourceSettings& settings);

// The USB camera as this platform opens it: "-f", "v4l2", "-video_size", WxH, "-i", node.
InputArgs uvc_input_args(const SourceSettings& settings);
// The DirectShow form: "-f", "dshow", "-video_size", WxH, "-i", "video=" + name.
InputArgs dshow_input_args(const SourceSettings& settings);

// The RTSP input URL with the credential inserted before the host (percent-encoded), unless
// the address carries user information already; the message for a blank address.
std::expected<std::string, std::string> rtsp_input_url(
    std::string_view address, const std::optional<CameraCredential>& credential);

// RFC 3986 unreserved bytes kept, every other byte as "%XX".
std::string percent_encode_component(std::string_view text);

// The video devices named in ffmpeg's DirectShow listing (lines with "(video)").
std::vector<VideoDevice> parse_dshow_video_devices(std::string_view text);

bool is_screen_capture_device(std::string_view name);
// The first device that is not a screen-capture device.
std::optional<VideoDevice> pick_camera_device(std::span<const VideoDevice> devices);

}  // namespace hub::recording
