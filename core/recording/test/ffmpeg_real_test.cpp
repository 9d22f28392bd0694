// The recorder against Debian's ffmpeg: lavfi segments, snapshots, a refused RTSP camera.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/platform/fs.hpp"
#include "core/recording/mp4_probe.hpp"
#include "core/recording/recorder.hpp"
#include "core/recording/snapshot.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/log_capture.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/segment_name.hpp"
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

// ffmpeg names a segment after the second it opens it in and truncates a file of that name: a
// recorder started in the second the newest segment began (a restart after a settings change)
// must not write over that segment.
TEST_F(RealFfmpeg, ARecorderStartedInTheSecondOfTheNewestSegmentKeepsIt) {
  section_.source_type = "lavfi";
  const fs::path dir = home_.root() / "rec";
  fs::create_directories(dir);
  // Early in a second, so that ffmpeg, started at once, would open its first segment in it.
  std::this_thread::sleep_until(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 20ms);
  const std::string newest = hub::testing::local_segment_name(std::chrono::system_clock::now());
  const std::string text = "what the previous recorder wrote last";
  std::ofstream(dir / newest, std::ios::binary) << text;
  task_ = rt::spawn(runtime_.executor(),
                    run_recorder_supervisor(section_, std::nullopt, state_, recorder_));
  ASSERT_TRUE(wait_until([&] { return list_segments(dir).size() >= 2; }));
  EXPECT_TRUE(platform::read_file(dir / newest).value_or("") == text) << newest << " written over";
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

namespace hub::recording {
namespace {

// ffprobe's playing time of a file; none when it cannot read it.
std::optional<double> ffprobe_seconds(const fs::path& p) {
  const auto r = rt::run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                  "stream=nb_read_frames", "-of", "csv=p=0", p.string()},
                                 std::chrono::seconds(30));
  if (!r || !r->status.success() || r->out.empty()) return std::nullopt;
  return std::stod(r->out) / 10.0;  // 10 fps
}

// Every segment of `dir` plays, the last one up to about a second before the stop.
void expect_every_segment_plays(const fs::path& dir) {
  const auto segments = list_segments(dir);
  ASSERT_GE(segments.size(), 2u);
  for (const SegmentFile& s : segments) {
    const auto seconds = ffprobe_seconds(s.path);
    ASSERT_TRUE(seconds) << s.file_name << " " << s.size_bytes;
    EXPECT_GT(*seconds, 0.0) << s.file_name;
    const auto ours = probe_mp4(s.path);
    ASSERT_TRUE(ours) << s.file_name;
    EXPECT_NEAR(ours->seconds, *seconds, 0.11) << s.file_name;
  }
}

class RecorderStops : public RealFfmpeg {
 protected:
  void record_a_while() {
    section_.source_type = "lavfi";
    task_ = rt::spawn(runtime_.executor(),
                      run_recorder_supervisor(section_, std::nullopt, state_, recorder_));
    // Into the third segment, a second or so after its start.
    ASSERT_TRUE(wait_until([&] { return list_segments(dir_).size() >= 3; }));
    std::this_thread::sleep_for(1500ms);
  }
  std::optional<int> ffmpeg_pid() {
    const auto r = rt::run_capture({"pgrep", "-f", "-n", "--", dir_.string()}, 5s);
    if (!r || !r->status.success() || r->out.empty()) return std::nullopt;
    return std::stoi(r->out);
  }
  bool ffmpeg_gone() { return !ffmpeg_pid(); }
  fs::path dir_ = home_.root() / "rec";
};

// The run loop's stop (an aborted supervisor) and the hub's (finish_children before its
// runtimes stop) let ffmpeg write its trailer: the segment being written plays.
TEST_F(RecorderStops, APlannedStopLetsFfmpegCloseItsSegment) {
  for (const char* how : {"abort", "finish_children"}) {
    SCOPED_TRACE(how);
    fs::remove_all(dir_);
    record_a_while();
    ASSERT_TRUE(ffmpeg_pid());
    if (std::string_view(how) == "abort") {
      task_.abort();
    } else {
      rt::finish_children(5s);
    }
    ASSERT_TRUE(wait_until([&] { return ffmpeg_gone(); }, 10s));
    task_.abort();
    ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
    expect_every_segment_plays(dir_);
  }
}

// A hub killed outright takes ffmpeg with it (SIGKILL): the fragments written so far play.
TEST_F(RecorderStops, AKilledRecorderLeavesSegmentsThatPlay) {
  record_a_while();
  const auto pid = ffmpeg_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return ffmpeg_pid() != pid; }, 10s));
  task_.abort();
  ASSERT_TRUE(wait_until([&] { return task_.is_finished(); }));
  const auto segments = list_segments(dir_);
  expect_every_segment_plays(dir_);
  // The cut-off one lost no more than about its last second.
  const auto& last = segments.back();
  const auto written = std::chrono::duration<double>(last.modified - last.start).count();
  EXPECT_GT(*ffprobe_seconds(last.path), written - 2.5) << last.file_name;
}

// The container check against files ffmpeg wrote: plain, fragmented, and both cut short as a
// killed writer leaves them.
TEST_F(RealFfmpeg, TheContainerCheckReadsWhatFfmpegWrote) {
  const fs::path plain = home_.root() / "plain.mp4";
  const fs::path frag = home_.root() / "frag.mp4";
  const auto make = [](const fs::path& out, bool fragmented) {
    std::vector<std::string> argv = {"ffmpeg",   "-nostdin", "-v",   "error",
                                     "-f",       "lavfi",    "-i",   "testsrc=size=160x120:rate=10",
                                     "-t",       "4",        "-c:v", "libx264",
                                     "-pix_fmt", "yuv420p"};
    if (fragmented) {
      argv.insert(argv.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                               "-frag_duration", "1000000"});
    }
    argv.push_back(out.string());
    const auto r = rt::run_capture(argv, 60s);
    return r && r->status.success();
  };
  ASSERT_TRUE(make(plain, false));
  ASSERT_TRUE(make(frag, true));
  const auto cut = [&](const fs::path& from, const char* name, double share) {
    const fs::path to = home_.root() / name;
    fs::copy_file(from, to);
    fs::resize_file(to, static_cast<std::uintmax_t>(fs::file_size(from) * share));
    return to;
  };
  struct Case {
    const char* name;
    fs::path file;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"plain", plain, 4.0},
      {"fragmented", frag, 4.0},
      {"plain without its moov", cut(plain, "plain-cut.mp4", 0.7), std::nullopt},
      {"fragmented torn in its last fragment", cut(frag, "frag-cut.mp4", 0.9), 3.0},
      {"only ftyp", cut(frag, "ftyp.mp4", 0.01), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probe = probe_mp4(c.file);
    ASSERT_EQ(probe.has_value(), c.seconds.has_value());
    if (!probe) continue;
    // A torn fragment is not counted: whole seconds of what came before it.
    EXPECT_NEAR(probe->seconds, *c.seconds, *c.seconds < 4.0 ? 1.05 : 0.11);
    EXPECT_LT(probe->seconds, *c.seconds < 4.0 ? 3.95 : 4.2);
    EXPECT_NEAR(probe->frame_interval(), 0.1, 0.001);
    EXPECT_EQ(probe->fragmented, std::string_view(c.name) != "plain");
  }
  EXPECT_FALSE(probe_mp4(home_.root() / "missing.mp4"));
}

}  // namespace
}  // namespace hub::recording
