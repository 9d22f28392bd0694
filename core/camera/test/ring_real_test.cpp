// Real ffmpeg recording real cameras into a ring of 2 s segments kept for 6 s.
#include <gtest/gtest.h>

#include <thread>

#include "core/camera/ingest_supervisor.hpp"
#include "core/camera/test/test_clip.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;

template <typename Pred>
bool wait_until_long(Pred pred) {
  return wait_until(pred, 60s, 50ms);
}

class RealRing : public ::testing::Test {
 protected:
  RealRing() { io_.pool = &runtime_.blocking_pool(); }
  ~RealRing() override {
    stop_->store(true);
    task_.abort();
    runtime_.stop();
  }
  void start(const IngestSource& s) {
    status_ = new_source_status(s, camera_dir(ring_, s.id));
    task_ = rt::spawn(runtime_.executor(),
                      run_ingest_supervisor(s, ring_, 6, 2, state_, status_, stop_, io_));
  }
  IngestSourceStatus status() { return *status_->read_blocking(); }
  std::vector<recording::SegmentFile> segments(const IngestSource& s) {
    return recording::list_segments(camera_dir(ring_, s.id));
  }

  // Segments appear, the newest start moves on, the oldest are pruned, ffmpeg keeps running.
  void expect_a_rolling_ring(const IngestSource& s, const std::string& running) {
    ASSERT_TRUE(wait_until_long([&] { return segments(s).size() >= 2; })) << status().message;
    EXPECT_EQ(status().state, IngestRunState::Running);
    EXPECT_EQ(status().message, running);
    const std::string first = segments(s).front().file_name;
    ASSERT_TRUE(wait_until_long([&] { return status().newest_segment_start.has_value(); }));
    const auto newest = *status().newest_segment_start;
    ASSERT_TRUE(wait_until_long([&] { return *status().newest_segment_start > newest; }));
    ASSERT_TRUE(wait_until_long([&] { return !fs::exists(camera_dir(ring_, s.id) / first); }))
        << first;
    const auto left = segments(s);
    EXPECT_LE(left.size(), 8u);
    EXPECT_GE(left.size(), 2u);
    for (const auto& seg : left) EXPECT_GT(seg.size_bytes, 0u) << seg.file_name;
    EXPECT_EQ(status().state, IngestRunState::Running) << status().message;
  }

  hub::testing::TempHome home_;
  rt::Runtime runtime_{2, 2};
  IngestIo io_;
  fs::path ring_ = home_.root() / "vision-ring";
  std::shared_ptr<IngestState> state_ = std::make_shared<IngestState>(RingSettings{}, true, true);
  SharedStatus status_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  rt::Task task_;
};

TEST_F(RealRing, RecordsAnRtspCamera) {
  hub::testing::RtspTestServer camera(runtime_.executor(), std::pair{"cam user", "p@ss:w"});
  ASSERT_NE(camera.port(), 0) << camera.error();
  IngestSource s;
  s.id = "dock/1";
  s.source_type = "direct_rtsp";
  s.adapter_code = "generic_rtsp";
  s.source_ref = camera.address();
  s.credential = CameraCredential{"cam user", base::Secret("p@ss:w")};
  start(s);
  expect_a_rolling_ring(s, "正在拉流入环（单流降级：未配子码流地址，主/子共用一路流）");
  EXPECT_TRUE(fs::is_directory(ring_ / "dock_1"));
}

TEST_F(RealRing, RecordsAReplayedFile) {
  const fs::path clip = home_.root() / "clip.mp4";
  ASSERT_TRUE(test::make_test_clip(clip, 5));
  IngestSource s;
  s.id = "replay";
  s.source_type = "direct_rtsp";
  s.adapter_code = "file_replay";
  s.source_ref = clip.string();
  start(s);
  expect_a_rolling_ring(s, "正在拉流入环");
}

}  // namespace
}  // namespace hub::vision
