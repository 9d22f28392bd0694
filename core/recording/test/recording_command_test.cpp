/*
 * Checks the full ffmpeg argument list for a recording and the messages for settings that are
 * refused. The expected lists are put together from a fixed head, the input options of the source
 * and the common tail that tail_for builds. Several checks use positions in the list, so an option
 * added or moved shifts them.
 */
#include "core/recording/recording_command.hpp"

#include <gtest/gtest.h>

namespace hub::recording {
namespace {

using Args = std::vector<std::string>;

// The encoder and segment options, the fragmented-MP4 options and "-reset_timestamps 1" after
// the container.
Args tail_for(const std::string& seconds, const std::string& pattern) {
  // A segment can start just at a key frame, so the forced key frames must use the same interval
  // as the segment length. The file name pattern comes last, as ffmpeg's output.
  return {"-map",
          "0:v",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-pix_fmt",
          "yuv420p",
          "-force_key_frames",
          "expr:gte(t,n_forced*" + seconds + ")",
          "-f",
          "segment",
          "-segment_time",
          seconds,
          "-segment_format",
          "mp4",
          "-segment_format_options",
          std::string(kSegmentFormatOptions),
          "-reset_timestamps",
          "1",
          "-strftime",
          "1",
          pattern};
}

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RecordingCommand, TheDirectShowExampleAndItsLinuxForm) {
  SourceSettings s;
  s.device = "USB Camera";
  const Args head = {"-hide_banner", "-loglevel", "warning", "-y"};
  // The 29 items of the DirectShow example, with the segment format options and the two
  // timestamp-reset items added.
  const Args windows = recording_args(*dshow_input_args(s), R"(D:\rec\seg-%Y%m%dT%H%M%S.mp4)", 60);
  EXPECT_EQ(
      windows,
      concat(concat(head, {"-f", "dshow", "-video_size", "1280x720", "-i", "video=USB Camera"}),
             tail_for("60", R"(D:\rec\seg-%Y%m%dT%H%M%S.mp4)")));
  // 4 head items, 6 for the input and 23 in the tail make 33.
  EXPECT_EQ(windows.size(), 29u + 4u);

  base::CratescopeSection section;
  section.source_type = "uvc";
  s.device = "/dev/video0";
  // The folder's space needs no quoting, since the path stays a single argument.
  const auto linux_form = build_recording_command(section, "/srv/my rec", s);
  ASSERT_TRUE(linux_form);
  EXPECT_EQ(*linux_form,
            concat(concat(head, {"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video0"}),
                   tail_for("60", "/srv/my rec/seg-%Y%m%dT%H%M%S.mp4")));
}

TEST(RecordingCommand, SourcesAndRefusals) {
  base::CratescopeSection section;
  section.segment_seconds = 2;
  SourceSettings s;
  // Spaces around the type are ignored, but its case counts: "RTSP" is refused below.
  section.source_type = " rtsp ";
  s.device = "cam:554/s";
  auto rtsp = build_recording_command(section, "/r", s);
  ASSERT_TRUE(rtsp);
  EXPECT_EQ(Args(rtsp->begin() + 4, rtsp->begin() + 8),
            (Args{"-rtsp_transport", "tcp", "-i", "rtsp://cam:554/s"}));
  EXPECT_EQ((*rtsp)[8], "-map");
  EXPECT_EQ(rtsp->back(), "/r/seg-%Y%m%dT%H%M%S.mp4");
  EXPECT_EQ((*rtsp)[17], "expr:gte(t,n_forced*2)");
  EXPECT_EQ((*rtsp)[21], "2");

  section.source_type = "RTSP";
  EXPECT_EQ(build_recording_command(section, "/r", s).error(),
            "不认识的视频源类型「RTSP」，已支持的源：uvc、rtsp、lavfi");
  section.source_type = "rtsp";
  // A device of blanks counts as empty, here and for the uvc source that follows, where the
  // message differs.
  s.device = " ";
  EXPECT_EQ(build_recording_command(section, "/r", s).error(),
            "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址");
  section.source_type = "uvc";
  EXPECT_EQ(build_recording_command(section, "/r", s).error(),
            "未配置摄像头设备，且没有发现可用的 USB 摄像头，请插好摄像头或在配置里填写设备");
}

}  // namespace
}  // namespace hub::recording
