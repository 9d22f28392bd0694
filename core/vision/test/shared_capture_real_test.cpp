// A USB camera recorded into its ring and analysed by the frame pump on real ffmpeg: lavfi's
// test picture stands in for the device, which, like a V4L2 camera, streams to one process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "core/camera/ingest_supervisor.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/test/pump_parts.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;

// Swaps the V4L2 input for the test picture; a second open of the device while one process
// streams it fails as the driver does, and every open is noted in "opens".
void write_camera_ffmpeg(const fs::path& dir) {
  std::ofstream(dir / "ffmpeg") << R"SH(#!/bin/bash
d=")SH" << dir.string() << R"SH("
args=()
dev=
while [ $# -gt 0 ]; do
  if [ "$1" = "-f" ] && [ "$2" = "v4l2" ] && [ "$5" = "-i" ]; then
    dev=$6
    args+=(-re -f lavfi -i "testsrc=size=320x240:rate=25")
    shift 6
    continue
  fi
  args+=("$1")
  shift
done
if [ -n "$dev" ]; then
  exec 9>"$d/device.lock"
  if ! flock -n 9; then
    echo "busy $dev" >> "$d/opens"
    echo "[video4linux2,v4l2 @ 0x1] ioctl(VIDIOC_STREAMON): Device or resource busy" >&2
    exit 1
  fi
  echo "$$ $dev" >> "$d/opens"
fi
exec /usr/bin/ffmpeg "${args[@]}"
)SH";
  ::chmod((dir / "ffmpeg").c_str(), 0755);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SharedCapture : public ::testing::Test {
 protected:
  SharedCapture() {
    write_camera_ffmpeg(tools_.path());
    env_.set("TERNVALE_FFMPEG", (tools_.path() / "ffmpeg").string());
    io_.pool = &runtime_.blocking_pool();
    row_.id = "pack-3";
    row_.source_type = "usb";
    row_.adapter_code = "hub_uvc";
    row_.source_ref = "/dev/video7";
    parts_.state->registry.write_blocking()->cameras.push_back(row_);
  }
  ~SharedCapture() override {
    parts_.stop->store(true);
    ingest_stop_->store(true);
    pump_.abort();
    ingest_.abort();
    runtime_.stop();
  }
  void start_ingest() {
    const IngestSource s = ingest_source_from_camera(row_, std::nullopt);
    status_ = new_source_status(s, camera_dir(ring_, s.id));
    ingest_ = rt::spawn(runtime_.executor(), run_ingest_supervisor(s, ring_, 600, 2, parts_.state,
                                                                   status_, ingest_stop_, io_));
  }
  void start_pump() {
    pump_ = rt::spawn(runtime_.executor(), run_detect_pump(row_.id, parts_.detect, parts_.slot,
                                                           parts_.decoded, parts_.stop));
  }
  bool frames_keep_coming() {
    const auto before = parts_.decoded->load();
    return wait_until([&] { return parts_.decoded->load() >= before + 3; }, 30s);
  }
  std::vector<std::string> opens() const { return lines_of(tools_.path() / "opens"); }
  IngestSourceStatus status() { return *status_->read_blocking(); }
  std::vector<recording::SegmentFile> segments() {
    return recording::list_segments(camera_dir(ring_, row_.id));
  }

  hub::testing::TempHome home_;
  hub::testing::TempDir tools_;
  hub::testing::ScopedEnv env_;
  rt::Runtime runtime_{2, 2};
  IngestIo io_;
  fs::path ring_ = home_.root() / "vision-ring";
  VisionCameraRow row_;
  test::PumpParts parts_{home_.root(), false};
  SharedStatus status_;
  StopFlag ingest_stop_ = std::make_shared<std::atomic<bool>>(false);
  rt::Task ingest_;
  rt::Task pump_;
};

TEST_F(SharedCapture, OneProcessFeedsTheRingAndThePump) {
  start_ingest();
  start_pump();
  ASSERT_TRUE(frames_keep_coming()) << status().message;
  {
    const auto slot = *parts_.slot->read_blocking();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->first.width, 320u);
    EXPECT_EQ(slot->first.height, 240u);
  }
  ASSERT_TRUE(wait_until([&] { return !segments().empty(); }, 30s)) << status().message;
  EXPECT_EQ(status().state, IngestRunState::Running);
  EXPECT_EQ(status().message, "正在拉流入环");

  // A pump that ends and comes back reads on without the recorder starting again.
  parts_.stop->store(true);
  ASSERT_TRUE(wait_until([&] { return pump_.is_finished(); }, 10s));
  parts_.stop = std::make_shared<std::atomic<bool>>(false);
  start_pump();
  ASSERT_TRUE(frames_keep_coming()) << status().message;
  EXPECT_EQ(status().state, IngestRunState::Running);
  const auto opened = opens();
  ASSERT_EQ(opened.size(), 1u) << (opened.size() > 1 ? opened[1] : "");
  const int pid = std::stoi(opened[0]);

  // Stopping the camera ends the one process, so the pump's frames stop too.
  ingest_stop_->store(true);
  ASSERT_TRUE(wait_until([&] { return ingest_.is_finished(); }, 15s));
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s));
  EXPECT_EQ(parts_.state->capture_feeds.find(row_.id), nullptr);
  const auto after_stop = parts_.decoded->load();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(parts_.decoded->load(), after_stop + 1);
  EXPECT_EQ(opens().size(), 1u);

  // The segments the recorder closed play.
  const auto closed = segments();
  ASSERT_FALSE(closed.empty());
  for (const auto& seg : closed) {
    const auto probe =
        rt::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                         "-show_entries", "stream=codec_name,width,nb_read_frames", "-of",
                         "csv=p=0", (camera_dir(ring_, row_.id) / seg.file_name).string()},
                        30s);
    ASSERT_TRUE(probe && probe->status.success()) << seg.file_name;
    EXPECT_TRUE(probe->out.starts_with("h264,320,")) << seg.file_name << ": " << probe->out;
  }
}

}  // namespace
}  // namespace hub::vision
