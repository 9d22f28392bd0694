// The recorder against Debian's ffmpeg: lavfi segments, snapshots, a refused RTSP camera.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <thread>

#include "core/platform/fs.hpp"
#include "core/recording/recorder.hpp"
#include "core/recording/snapshot.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/log_capture.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/socket_util.hpp"
#include "testing/temp_env.hpp"
#include "testing/ws_client.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Width from the first start-of-frame marker of a JPEG; 0 when there is none.
int jpeg_width(const std::string& j) {
  for (std::size_t i = 2; i + 9 < j.size(); ++i) {
    const auto m = static_cast<unsigned char>(j[i + 1]);
    if (static_cast<unsigned char>(j[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      return (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
    }
  }
  return 0;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class RealFfmpeg : public ::testing::Test {
 protected:
  RealFfmpeg() {
    env_.unset("TERNVALE_FFMPEG");
    section_.enabled = true;
    section_.segments_dir = (home_.root() / "rec").string();
    section_.width = 160;
    section_.height = 120;
    section_.fps = 10;
    section_.segment_seconds = 2;
    recorder_->cameras = std::make_shared<NoCameras>();
  }
  ~RealFfmpeg() override {
    task_.abort();
    runtime_.stop();
  }
  struct NoCameras final : CameraLister {
    std::vector<VideoDevice> list() override { return {}; }
  };
  RecorderStatus status() { return *state_->status.read_blocking(); }

  hub::testing::TempHome home_;
  hub::testing::ScopedEnv env_;
  base::CratescopeSection section_;
  std::shared_ptr<RecorderEnv> recorder_ = std::make_shared<RecorderEnv>();
  std::shared_ptr<CratescopeState> state_ = new_cratescope_state();
  rt::Runtime runtime_{2, 2};
  rt::Task task_;
};

TEST_F(RealFfmpeg, RecordsSegmentsAndSnapshotsFromLaterOnes) {
  section_.source_type = "lavfi";
  task_ = rt::spawn(runtime_.executor(),
                    run_recorder_supervisor(section_, std::nullopt, state_, recorder_));
  const fs::path dir = home_.root() / "rec";
  ASSERT_TRUE(wait_until([&] { return list_segments(dir).size() >= 4; }));
  EXPECT_EQ(status().state, RecorderState::Recording);
  EXPECT_EQ(status().detail, "正在录像");

  // The supervisor's own captures, 10 s apart, each from the then second newest segment: a
  // later segment's timestamps must start at 0 for the seek from its end to land inside it.
  std::string previous;
  for (int round = 0; round < 2; ++round) {
    std::string jpeg;
    ASSERT_TRUE(wait_until([&] {
      jpeg = platform::read_file(dir / "snapshot.jpg").value_or("");
      return !jpeg.empty() && jpeg != previous;
    }));
    EXPECT_EQ(jpeg_width(jpeg), 480);
    previous = jpeg;
  }
  ASSERT_TRUE(wait_until([&] { return (*state_->snapshot_cache.read_blocking()).has_value(); }));
  EXPECT_GT(status().disk_used_bytes, 0u);
  EXPECT_TRUE(status().last_segment_at);
  task_.abort();
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
}

TEST_F(RealFfmpeg, ARefusedRtspCameraIsReportedMasked) {
  hub::testing::LogCapture log("cratescope");
  section_.source_type = "rtsp";
  section_.device = "127.0.0.1:" + std::to_string(hub::testing::refused_port()) + "/cam";
  task_ = rt::spawn(
      runtime_.executor(),
      run_recorder_supervisor(section_, CameraCredential{"admin", base::Secret("pa:ss@w0rd")},
                              state_, recorder_));
  ASSERT_TRUE(wait_until([&] { return status().detail.find("将自动重启") != std::string::npos; }));
  const std::string detail = status().detail;
  EXPECT_EQ(status().state, RecorderState::Stopped);
  EXPECT_NE(detail.find("rtsp://***@127.0.0.1:"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("pa%3Ass"), std::string::npos);
  EXPECT_EQ(detail.find("admin"), std::string::npos);
  ASSERT_TRUE(log.wait_for("ffmpeg stderr 尾部（已脱敏）："));
  EXPECT_EQ(log.text().find("pa%3Ass"), std::string::npos);
  EXPECT_NE(log.text().find("rtsp://***@127.0.0.1:"), std::string::npos);
}

TEST_F(RealFfmpeg, RecordsAnRtspCameraWithItsCredential) {
  const CameraCredential credential{"cam user", base::Secret("p@ss w:rd")};
  hub::testing::RtspTestServer server(runtime_.executor(),
                                      std::pair{credential.username, credential.password.reveal()});
  ASSERT_NE(server.port(), 0) << server.error();

  section_.source_type = "rtsp";
  section_.device = server.address();
  task_ = rt::spawn(runtime_.executor(),
                    run_recorder_supervisor(section_, credential, state_, recorder_));
  const fs::path dir = home_.root() / "rec";
  ASSERT_TRUE(wait_until([&] { return list_segments(dir).size() >= 2; })) << status().detail;
  EXPECT_EQ(status().state, RecorderState::Recording);
  task_.abort();
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
}

}  // namespace
}  // namespace hub::recording
