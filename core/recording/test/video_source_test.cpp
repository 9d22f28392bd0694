#include "core/recording/video_source.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hub::recording {
namespace {

using Args = std::vector<std::string>;

SourceSettings settings(std::string device, std::optional<std::string> discovered = std::nullopt) {
  SourceSettings s;
  s.device = std::move(device);
  s.discovered_device = std::move(discovered);
  return s;
}

TEST(VideoSourceAdapter, LookupTrimsButKeepsCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"uvc", "uvc"},    {" rtsp\t", "rtsp"}, {" lavfi ", "lavfi"},
      {"RTSP", nullptr}, {"Lavfi", nullptr},  {"", nullptr},
  };
  for (auto [type, want] : cases) {
    const VideoSourceAdapter* a = video_source_adapter_for(type);
    if (want == nullptr) {
      EXPECT_EQ(a, nullptr) << type;
    } else {
      ASSERT_NE(a, nullptr) << type;
      EXPECT_EQ(a->name(), want);
    }
  }
  EXPECT_TRUE(is_rtsp_source(" rtsp "));
  EXPECT_FALSE(is_rtsp_source("RTSP"));
  EXPECT_EQ(Args(supported_source_types().begin(), supported_source_types().end()),
            (Args{"uvc", "rtsp", "lavfi"}));
}

TEST(VideoSourceAdapter, CameraDeviceAndItsArguments) {
  EXPECT_EQ(effective_camera_device(settings(" Cam A ", "Found")), "Cam A");
  EXPECT_EQ(effective_camera_device(settings(" ", " Found ")), "Found");
  EXPECT_EQ(effective_camera_device(settings("", " ")), std::nullopt);

  const VideoSourceAdapter& uvc = *video_source_adapter_for("uvc");
  EXPECT_FALSE(uvc.is_ready(settings("")));
  EXPECT_EQ(uvc.input_args(settings("")).error(),
            "未配置摄像头设备，且没有发现可用的 USB 摄像头，请插好摄像头或在配置里填写设备");
  SourceSettings s = settings("", "/dev/video2");
  s.width = 640;
  s.height = 480;
  EXPECT_TRUE(uvc.is_ready(s));
  EXPECT_EQ(*uvc.input_args(s),
            (Args{"-f", "v4l2", "-video_size", "640x480", "-i", "/dev/video2"}));
  EXPECT_EQ(*dshow_input_args(settings("USB Camera")),
            (Args{"-f", "dshow", "-video_size", "1280x720", "-i", "video=USB Camera"}));

  const VideoSourceAdapter& lavfi = *video_source_adapter_for("lavfi");
  s.fps = 10;
  EXPECT_EQ(*lavfi.input_args(s),
            (Args{"-re", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=10"}));
  EXPECT_TRUE(video_source_adapter_for("rtsp")->is_ready(settings("")));
}

TEST(RtspInputUrl, Table) {
  struct Case {
    const char* address;
    std::optional<CameraCredential> credential;
    const char* want;
  };
  const CameraCredential user{"ad min", base::Secret("p@ss word")};
  const Case cases[] = {
      {"10.0.0.5:554/live", user, "rtsp://ad%20min:p%40ss%20word@10.0.0.5:554/live"},
      {" rtsp://10.0.0.5/live ", std::nullopt, "rtsp://10.0.0.5/live"},
      {"rtsp://old:pw@10.0.0.5/live", user, "rtsp://old:pw@10.0.0.5/live"},
      {"rtsp://10.0.0.5/a@b", user, "rtsp://ad%20min:p%40ss%20word@10.0.0.5/a@b"},
      {"rtsps://cam", user, "rtsps://ad%20min:p%40ss%20word@cam"},
      {"cam", CameraCredential{"", base::Secret("")}, "rtsp://cam"},
      {"cam", CameraCredential{"", base::Secret("x")}, "rtsp://:x@cam"},
      {"cam", CameraCredential{"é", base::Secret("~-._")}, "rtsp://%C3%A9:~-._@cam"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(*rtsp_input_url(c.address, c.credential), c.want) << c.address;
  EXPECT_EQ(rtsp_input_url("  ", user).error(),
            "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址");
  EXPECT_EQ(*video_source_adapter_for("rtsp")->input_args(settings("cam")),
            (Args{"-rtsp_transport", "tcp", "-i", "rtsp://cam"}));
}

TEST(DshowListing, ParseAndPick) {
  const auto devices = parse_dshow_video_devices(
      "[dshow @ 0x1] \"screen-capture-recorder\" (video)\r\n"
      "[dshow @ 0x1] \"Microphone\" (audio)\n"
      "[dshow @ 0x1] \"\" (video)\n"
      "[dshow @ 0x1] no quotes (video)\n"
      "[dshow @ 0x1] \"USB Cam\" (video)\n"
      "[dshow @ 0x1] \"USB Cam\" (video)");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (VideoDevice{"screen-capture-recorder", "screen-capture-recorder", "uvc"}));
  EXPECT_EQ(devices[1].id, "USB Cam");
  EXPECT_EQ(pick_camera_device(devices)->label, "USB Cam");

  const std::pair<const char*, bool> names[] = {
      {" Capture Screen 0", true}, {"my screen-capture", true}, {"SCREEN", true},
      {"screen 2", false},         {"USB Cam", false},
  };
  for (auto [name, want] : names) EXPECT_EQ(is_screen_capture_device(name), want) << name;
  const std::vector<VideoDevice> only_screens = {{"screen", "screen", "uvc"}};
  EXPECT_FALSE(pick_camera_device(only_screens));
  EXPECT_FALSE(pick_camera_device({}));
}

}  // namespace
}  // namespace hub::recording
