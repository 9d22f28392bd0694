#include "core/recording/cratescope_state.hpp"

#include <gtest/gtest.h>

#include "core/base/config_file.hpp"
#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

TEST(CratescopeState, StartsStoppedWithTheDefaultSegmentDirectory) {
  hub::testing::TempHome home;
  const auto before = std::chrono::system_clock::now();
  auto state = new_cratescope_state();
  {
    auto status = state->status.read_blocking();
    EXPECT_EQ(status->detail, "打包录像未启用");
    EXPECT_EQ(status->state, RecorderState::Stopped);
    EXPECT_EQ(status->disk_used_bytes, 0u);
    EXPECT_EQ(status->disk_cap_bytes, 0u);
    EXPECT_FALSE(status->last_segment_at);
    EXPECT_FALSE(status->over_cap_protected);
    EXPECT_GE(status->updated_at, before);
  }
  EXPECT_EQ(*state->current_segments_dir.read_blocking(), base::hub_data_dir() / "cratescope");
  EXPECT_FALSE(*state->device_cache.read_blocking());
  EXPECT_FALSE(*state->snapshot_cache.read_blocking());
}

TEST(SegmentsDir, TrimmedSettingElseTheDataFolder) {
  hub::testing::TempHome home;
  base::CratescopeSection s;
  EXPECT_EQ(segments_dir(s), base::hub_data_dir() / "cratescope");
  s.segments_dir = " \t";
  EXPECT_EQ(segments_dir(s), base::hub_data_dir() / "cratescope");
  s.segments_dir = " /srv/rec ";
  EXPECT_EQ(segments_dir(s), std::filesystem::path("/srv/rec"));
}

TEST(RecorderStateText, AllValues) {
  const std::pair<RecorderState, std::string_view> cases[] = {
      {RecorderState::Recording, "recording"}, {RecorderState::Stopped, "stopped"},
      {RecorderState::NoCamera, "no_camera"},  {RecorderState::FfmpegMissing, "ffmpeg_missing"},
      {RecorderState::Error, "error"},
  };
  for (auto [state, text] : cases) EXPECT_EQ(recorder_state_text(state), text);
}

}  // namespace
}  // namespace hub::recording
