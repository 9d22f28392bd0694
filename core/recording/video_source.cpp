/*
 * Turns source settings into ffmpeg input arguments through three stateless adapters, picked by
 * type name. The adapters are constants of this file, so callers get a borrowed pointer that can
 * also be compared by address. Camera arguments depend on a device lookup shared with the
 * readiness check, and RTSP arguments on a URL built from address and credential. Missing settings
 * come back as a message in the result, not as an exception.
 */
#include "core/recording/video_source.hpp"

#include <fmt/format.h>

#include <array>

#include "core/base/api_base.hpp"
#include "core/recording/recorder_exit.hpp"

namespace hub::recording {
namespace {

constexpr std::string_view kNoCameraText =
    "未配置摄像头设备，且没有发现可用的 USB 摄像头，请插好摄像头或在配置里填写设备";
constexpr std::string_view kNoRtspAddressText =
    "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址";

std::string size_text(const SourceSettings& s) { return fmt::format("{}x{}", s.width, s.height); }

class UvcAdapter final : public VideoSourceAdapter {
 public:
  std::string_view name() const override { return "uvc"; }
  InputArgs input_args(const SourceSettings& s) const override { return uvc_input_args(s); }
  // Uses the same lookup as camera_args, so it is true exactly when input_args has a device to
  // open.
  bool is_ready(const SourceSettings& s) const override {
    return effective_camera_device(s).has_value();
  }
};

class RtspAdapter final : public VideoSourceAdapter {
 public:
  std::string_view name() const override { return "rtsp"; }
  InputArgs input_args(const SourceSettings& s) const override {
    auto url = rtsp_input_url(s.device, s.credential);
    if (!url) return std::unexpected(url.error());
    // ffmpeg applies options to the input that follows them, so the transport must stand before
    // -i.
    return std::vector<std::string>{"-rtsp_transport", "tcp", "-i", std::move(*url)};
  }
  // A blank address still counts as ready; input_args is what reports it.
  bool is_ready(const SourceSettings&) const override { return true; }
};

class LavfiAdapter final : public VideoSourceAdapter {
 public:
  std::string_view name() const override { return "lavfi"; }
  InputArgs input_args(const SourceSettings& s) const override {
    // -re paces the generated pattern at its frame rate; without it ffmpeg would produce frames as
    // fast as it can. The default settings give "testsrc2=size=1280x720:rate=30".
    return std::vector<std::string>{
        "-re", "-f", "lavfi", "-i",
        fmt::format("testsrc2=size={}x{}:rate={}", s.width, s.height, s.fps)};
  }
  bool is_ready(const SourceSettings&) const override { return true; }
};

const UvcAdapter kUvc;
const RtspAdapter kRtsp;
const LavfiAdapter kLavfi;
// Kept by hand: a new adapter needs its name here and its address in video_source_adapter_for.
constexpr std::array<std::string_view, 3> kTypes = {"uvc", "rtsp", "lavfi"};

// The prefix joins the device in one list element, so "video=" and "USB Cam" become "video=USB
// Cam". The frame rate in the settings is not passed on.
InputArgs camera_args(const SourceSettings& s, std::string_view format, std::string_view prefix) {
  auto device = effective_camera_device(s);
  if (!device) return std::unexpected(std::string(kNoCameraText));
  return std::vector<std::string>{"-f", std::string(format),          "-video_size", size_text(s),
                                  "-i", std::string(prefix) + *device};
}

}  // namespace

// Matching is case-sensitive, so "RTSP" finds nothing; callers must handle the null result.
const VideoSourceAdapter* video_source_adapter_for(std::string_view source_type) {
  const std::string_view t = base::trim_white_space(source_type);
  const VideoSourceAdapter* adapters[] = {&kUvc, &kRtsp, &kLavfi};
  for (const VideoSourceAdapter* a : adapters) {
    if (a->name() == t) return a;
  }
  return nullptr;
}

std::span<const std::string_view> supported_source_types() { return kTypes; }

bool is_rtsp_source(std::string_view source_type) {
  // Each adapter has a single instance, so comparing addresses is enough; an unknown type gives
  // null and therefore false.
  return video_source_adapter_for(source_type) == &kRtsp;
}

std::optional<std::string> effective_camera_device(const SourceSettings& s) {
  const std::string_view configured = base::trim_white_space(s.device);
  if (!configured.empty()) return std::string(configured);
  if (s.discovered_device) {
    const std::string_view found = base::trim_white_space(*s.discovered_device);
    if (!found.empty()) return std::string(found);
  }
  return std::nullopt;
}

InputArgs uvc_input_args(const SourceSettings& s) { return camera_args(s, "v4l2", ""); }

InputArgs dshow_input_args(const SourceSettings& s) { return camera_args(s, "dshow", "video="); }

std::string percent_encode_component(std::string_view text) {
  std::string out;
  for (char c : text) {
    // char may be signed; without the cast, bytes above 0x7F would be formatted as negative
    // numbers. The UTF-8 bytes C3 A9 become "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

std::expected<std::string, std::string> rtsp_input_url(
    std::string_view address, const std::optional<CameraCredential>& credential) {
  const std::string_view trimmed = base::trim_white_space(address);
  if (trimmed.empty()) return std::unexpected(std::string(kNoRtspAddressText));
  std::string url = trimmed.find("://") != std::string_view::npos
                        ? std::string(trimmed)
                        : "rtsp://" + std::string(trimmed);
  // Either half alone is enough to insert a credential; only when both are empty is the address
  // left as it is.
  if (!credential || (credential->username.empty() && credential->password.empty())) return url;
  // Always found, because the step above added a scheme when there was none.
  const auto split = url.find("://");
  const std::string_view rest = std::string_view(url).substr(split + 3);
  // Only the part before the first slash is searched, so an '@' in the path does not count as user
  // information.
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return url;
  return url.substr(0, split) + "://" + percent_encode_component(credential->username) + ":" +
         percent_encode_component(credential->password.reveal()) + "@" + std::string(rest);
}

std::vector<VideoDevice> parse_dshow_video_devices(std::string_view text) {
  std::vector<VideoDevice> out;
  for (;;) {
    const auto nl = text.find('\n');
    // Without a newline nl is npos, so substr takes the whole remainder and the last line is still
    // parsed before the return below.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("(video)") != std::string_view::npos) {
      const auto open = line.find('"');
      const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
      // Rejects a missing closing quote as well as an empty name, where close is open + 1.
      if (close != std::string_view::npos && close > open + 1) {
        std::string name(line.substr(open + 1, close - open - 1));
        out.push_back({name, name, "uvc"});
      }
    }
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

bool is_screen_capture_device(std::string_view name) {
  const std::string n = ascii_lower(base::trim_white_space(name));
  // A bare "screen" must be the whole name, so a camera called "Screen Cam" is still accepted,
  // while "Capture screen 0" is not.
  return n.starts_with("capture screen") || n.find("screen-capture") != std::string::npos ||
         n == "screen";
}

std::optional<VideoDevice> pick_camera_device(std::span<const VideoDevice> devices) {
  for (const VideoDevice& d : devices) {
    if (!is_screen_capture_device(d.label)) return d;
  }
  return std::nullopt;
}

}  // namespace hub::recording
