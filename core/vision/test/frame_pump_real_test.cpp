// The frame pump with real ffmpeg reading a replayed file and an RTSP camera.
#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/frame_pump.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;

class RealPump : public ::testing::Test {
 protected:
  ~RealPump() override {
    stop_->store(true);
    task_.abort();
    runtime_.stop();
  }
  void start(VisionCameraRow row, std::optional<CameraCredential> credential = {}) {
    {
      auto registry = state_->registry.write_blocking();
      if (credential) registry->credentials.emplace(row.id, *credential);
      registry->cameras.push_back(row);
    }
    task_ =
        rt::spawn(runtime_.executor(), run_detect_pump(row.id, detect_, slot_, decoded_, stop_));
  }
  // Frames keep coming at the camera's size, and the slot holds a recent one.
  void expect_frames(std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(wait_until([&] { return decoded_->load() >= 3; }, 60s));
    const auto before = decoded_->load();
    ASSERT_TRUE(wait_until([&] { return decoded_->load() > before; }, 30s));
    const auto slot = *slot_->read_blocking();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->first.width, width);
    EXPECT_EQ(slot->first.height, height);
    EXPECT_EQ(slot->first.rgb.size(), std::size_t{width} * height * 3);
    EXPECT_LT(std::chrono::steady_clock::now() - slot->second, 10s);
    EXPECT_LT(std::chrono::system_clock::now() - slot->first.captured_at, 10s);
  }

  hub::testing::TempHome home_;
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<IngestState> state_ = std::make_shared<IngestState>(RingSettings{}, true, true);
  std::shared_ptr<DetectRuntime> detect_ =
      new_detect_runtime(home_.root() / "vision-detect", state_);
  std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
  FrameCounter decoded_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  rt::Task task_;
};

TEST_F(RealPump, DecodesAReplayedFileAndStopsOnTheFlag) {
  const fs::path clip = home_.root() / "clip.mp4";
  const auto made = rt::run_capture(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
       "-t", "3", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", clip.string()},
      60s);
  ASSERT_TRUE(made && made->status.success());
  VisionCameraRow row;
  row.id = "replay";
  row.adapter_code = "file_replay";
  row.source_ref = clip.string();
  start(row);
  expect_frames(320, 240);
  stop_->store(true);
  EXPECT_TRUE(wait_until([&] { return task_.is_finished(); }, 30s));
}

TEST_F(RealPump, DecodesAnRtspCameraWithItsCredential) {
  hub::testing::RtspTestServer camera(runtime_.executor(), std::pair{"cam user", "p@ss:w"});
  ASSERT_NE(camera.port(), 0) << camera.error();
  VisionCameraRow row;
  row.id = "dock-2";
  row.adapter_code = "generic_rtsp";
  row.source_ref = camera.address();
  start(row, CameraCredential{"cam user", base::Secret("p@ss:w")});
  expect_frames(320, 240);
}

}  // namespace
}  // namespace hub::vision
