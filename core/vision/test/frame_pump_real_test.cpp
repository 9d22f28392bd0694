// The frame pump with real ffmpeg reading a replayed file and an RTSP camera.
#include <gtest/gtest.h>

#include "core/camera/test/test_clip.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/test/pump_parts.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;

// Runs the pump as a task on the fixture's own runtime and watches it through the counter, frame
// slot and stop flag in parts_, which both sides share.
class RealPump : public ::testing::Test {
 protected:
  ~RealPump() override {
    // Asks the pump to stop, then aborts it, then stops the runtime, all before the members are
    // destroyed. This also cleans up after a test that failed halfway.
    parts_.stop->store(true);
    task_.abort();
    runtime_.stop();
  }
  void start(VisionCameraRow row, std::optional<CameraCredential> credential = {}) {
    {
      // The pump is given only the camera's id, so row and credential must be registered first.
      // The inner block releases the lock before the pump starts.
      auto registry = parts_.state->registry.write_blocking();
      if (credential) registry->credentials.emplace(row.id, *credential);
      registry->cameras.push_back(row);
    }
    task_ = rt::spawn(runtime_.executor(), run_detect_pump(row.id, parts_.detect, parts_.slot,
                                                           parts_.decoded, parts_.stop));
  }
  // Frames keep coming at the camera's size, and the slot holds a recent one.
  void expect_frames(std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(wait_until([&] { return parts_.decoded->load() >= 3; }, 60s));
    // Wants a further frame after the first three, which shows that the stream is still running.
    const auto before = parts_.decoded->load();
    ASSERT_TRUE(wait_until([&] { return parts_.decoded->load() > before; }, 30s));
    // Copies the slot, so the lock is not held during the checks.
    const auto slot = *parts_.slot->read_blocking();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->first.width, width);
    EXPECT_EQ(slot->first.height, height);
    // Three bytes per pixel: 320 x 240 gives 230400.
    EXPECT_EQ(slot->first.rgb.size(), std::size_t{width} * height * 3);
    EXPECT_LT(std::chrono::steady_clock::now() - slot->second, 10s);
    EXPECT_LT(std::chrono::system_clock::now() - slot->first.captured_at, 10s);
  }

  hub::testing::TempHome home_;
  rt::Runtime runtime_{2, 2};
  test::PumpParts parts_{home_.root(), true};
  rt::Task task_;
};

TEST_F(RealPump, DecodesAReplayedFileAndStopsOnTheFlag) {
  const fs::path clip = home_.root() / "clip.mp4";
  ASSERT_TRUE(test::make_test_clip(clip, 3));
  VisionCameraRow row;
  row.id = "replay";
  row.adapter_code = "file_replay";
  row.source_ref = clip.string();
  start(row);
  expect_frames(320, 240);
  parts_.stop->store(true);
  // Nothing has aborted the task yet, so the flag alone must end it.
  EXPECT_TRUE(wait_until([&] { return task_.is_finished(); }, 30s));
}

TEST_F(RealPump, DecodesAnRtspCameraWithItsCredential) {
  // The space, "@" and ":" have meaning in a URL, so the login works only if they reach the camera
  // intact.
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
