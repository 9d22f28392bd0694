// Real ffmpeg joining real ring segments into an event clip that ffprobe reads back.
#include <gtest/gtest.h>

#include "core/camera/test/test_clip.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/event_clips.hpp"
#include "testing/segment_name.hpp"
#include "testing/temp_env.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const EventInstant t0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;

TEST(RealEventClip, JoinsTheWindowsSegmentsIntoAPlayableClip) {
  hub::testing::TempHome home;
  home.env().unset("TERNVALE_FFMPEG");
  // An apostrophe in the ring path: the concat list must quote it for ffmpeg.
  const fs::path ring = home.root() / "vision ring's";
  const fs::path cam = camera_dir(ring, "dock/1");
  fs::create_directories(cam);
  // Three 2 s segments from 10:00:00 in the window, and the newest starting at its end.
  for (int i = 0; i < 4; ++i) {
    const fs::path seg = cam / hub::testing::local_segment_name(t0 + std::chrono::seconds(2 * i));
    ASSERT_TRUE(test::make_test_clip(seg, 2)) << seg;
  }
  auto ingest = std::make_shared<IngestState>(RingSettings{ring, 600, 2}, true, false);
  rt::Runtime runtime{2, 2};
  ClipIo io;
  io.pool = &runtime.blocking_pool();
  const fs::path clip = home.root() / "vision-detect" / "clips" / "ev-1.mp4";
  auto cut = runtime.block_on(cut_camera_clip(ingest, "dock/1", clip, t0 + 1s, t0 + 6s, io));
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(*cut, clip);
  EXPECT_GT(fs::file_size(clip), 4096u);
  EXPECT_FALSE(fs::exists(concat_list_path(clip)));

  const auto probe = rt::run_capture(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
       "default=noprint_wrappers=1", clip.string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(probe && probe->status.success());
  EXPECT_NE(probe->out.find("codec_name=h264"), std::string::npos) << probe->out;
  const auto at = probe->out.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe->out;
  const double seconds = std::stod(probe->out.substr(at + 9));
  EXPECT_NEAR(seconds, 6.0, 0.5) << probe->out;
}

// A segment a killed writer left without its index, in the middle or first: concat alone would
// stop there (exit 0) or fail; the cut leaves it out, plays the rest and names the gap.
TEST(RealEventClip, ABrokenSegmentIsLeftOutAndTheGapNamed) {
  for (int broken : {1, 0}) {
    SCOPED_TRACE(broken);
    hub::testing::TempHome home;
    home.env().unset("TERNVALE_FFMPEG");
    const fs::path cam = home.root() / "ring" / "dock_1";
    fs::create_directories(cam);
    for (int i = 0; i < 4; ++i) {
      const fs::path seg = cam / hub::testing::local_segment_name(t0 + std::chrono::seconds(2 * i));
      ASSERT_TRUE(test::make_test_clip(seg, 2)) << seg;
      if (i == broken) fs::resize_file(seg, fs::file_size(seg) * 7 / 10);  // moov gone
    }
    rt::Runtime runtime{2, 2};
    ClipIo io;
    io.pool = &runtime.blocking_pool();
    const fs::path clip = home.root() / "clips" / "ev.mp4";
    auto cut = runtime.block_on(cut_ring_clip_facts(cam, clip, t0, t0 + 6s, 2, io));
    ASSERT_TRUE(cut.has_value()) << cut.error();
    const auto probe = rt::run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                        "stream=nb_read_frames", "-of", "csv=p=0", clip.string()},
                                       std::chrono::seconds(30));
    ASSERT_TRUE(probe && probe->status.success());
    EXPECT_EQ(std::stoi(probe->out), 40);  // two good segments of 20 frames
    EXPECT_NEAR(cut->seconds, 4.0, 0.1);
    EXPECT_EQ(cut->start, broken == 0 ? t0 + 2s : t0);
    EXPECT_EQ(cut->end, t0 + 6s);
    ASSERT_EQ(cut->gaps.size(), 1u);
    EXPECT_EQ(cut->gaps[0], (recording::TimeSpan{t0 + std::chrono::seconds(2 * broken),
                                                 t0 + std::chrono::seconds(2 * broken + 2)}));
    const auto detail = clip_detail(*cut, t0, t0 + 6s);
    EXPECT_EQ(detail["complete"], false);
    EXPECT_EQ(detail["gaps"].size(), 1u);
  }
}

}  // namespace
}  // namespace hub::vision
