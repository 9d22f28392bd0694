// What the real ternvale-hub leaves in its recording folder when its recorder ends: after the
// hub's own stop, after the hub is killed, and when the recorder is ended while the hub runs,
// every segment plays in ffprobe, the last one up to about the moment the recorder ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/test/recorder_children.hpp"
#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "core/recording/segments.hpp"
#include "testing/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::app::test::ended;
using hub::app::test::eventually;
using hub::app::test::RunningHub;
using hub::app::test::segment_writer;
using hub::recording::SegmentFile;
using nlohmann::json;
using SysTime = std::chrono::system_clock::time_point;

// ffprobe's container duration; none when ffprobe cannot read the file.
std::optional<double> ffprobe_duration(const fs::path& p) {
  const auto r = hub::rt::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                       "-of", "default=nw=1:nk=1", p.string()},
                                      30s);
  if (!r || !r->status.success() || r->out.empty()) return std::nullopt;
  try {
    return std::stod(r->out);
  } catch (const std::exception&) {
    return std::nullopt;  // "N/A"
  }
}

double seconds_between(SysTime from, SysTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Every segment in `segments` (oldest first, of one recorder that ended at `end`) plays: the
// finished ones whole, the last one up to `lost` seconds before `end`. The last one began when
// the one before it was last written, a closer mark than its whole-second name.
void expect_evidence(const std::vector<SegmentFile>& segments, SysTime end, double lost) {
  ASSERT_GE(segments.size(), 3u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentFile& s = segments[i];
    const auto seconds = ffprobe_duration(s.path);
    ASSERT_TRUE(seconds) << s.file_name << " (" << s.size_bytes << " bytes) does not play";
    if (i + 1 < segments.size()) {
      EXPECT_NEAR(*seconds, 2.0, 0.25) << s.file_name;
      continue;
    }
    const double written = seconds_between(segments[i - 1].modified, end);
    EXPECT_GT(*seconds, written - lost) << s.file_name << " of " << written << " s";
  }
}

// The segments of `dir` last written no later than `until`.
std::vector<SegmentFile> written_by(const fs::path& dir, SysTime until) {
  std::vector<SegmentFile> out;
  for (SegmentFile& s : hub::recording::list_segments(dir)) {
    if (s.modified <= until) out.push_back(std::move(s));
  }
  return out;
}

class HubRecordingEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    hub::base::HubConfig config;
    config.cratescope = hub::app::test::lavfi_recording(segments_, 2);
    hub_.write_config(config);
    ASSERT_TRUE(hub_.start());
  }

  // The recorder's ffmpeg, once it is a second or so into its third segment.
  int record_a_while() {
    int writer = 0;
    EXPECT_TRUE(eventually([&] { return (writer = segment_writer(hub_.process->pid())) != 0; }));
    EXPECT_TRUE(eventually([&] { return hub::recording::list_segments(segments_).size() >= 3; }));
    std::this_thread::sleep_for(1200ms);
    return writer;
  }

  // Polls closely for the end of `pid` and returns when it was seen.
  static std::optional<SysTime> seen_ending(int pid) {
    if (!hub::testing::wait_until([&] { return ended(pid); }, 30s, 5ms)) return std::nullopt;
    return std::chrono::system_clock::now();
  }

  RunningHub hub_;
  fs::path segments_ = hub_.home.root() / "rec";
};

// The hub's stop asks ffmpeg to finish its segment; a killed hub takes ffmpeg with it at once,
// and the fragments written so far play (the last second or two may be in ffmpeg's encoder).
TEST_F(HubRecordingEvidence, AStoppedOrKilledHubLeavesSegmentsThatPlay) {
  struct Case {
    const char* name;
    int signal;
    double lost;
  };
  const Case cases[] = {{"stopped", SIGTERM, 1.0}, {"killed", SIGKILL, 2.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signal == SIGKILL) {
      fs::remove_all(segments_);
      hub_.process.reset();
      ASSERT_TRUE(hub_.start());
    }
    const int ffmpeg = record_a_while();
    ASSERT_NE(ffmpeg, 0);
    const SysTime sent = std::chrono::system_clock::now();
    hub_.process->signal(c.signal);
    const auto gone = seen_ending(ffmpeg);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(eventually([&] { return hub_.process->exit_status().has_value(); }));
    if (c.signal == SIGTERM) {
      EXPECT_EQ(hub_.process->exit_status()->to_text(), "exit code: 0");
    }
    expect_evidence(hub::recording::list_segments(segments_), c.signal == SIGKILL ? sent : *gone,
                    c.lost);
  }
}

// A new camera credential through the WebSocket makes the running hub end its recorder and
// start another on the same folder: what the first one wrote plays, and the second one starts
// its own segment instead of overwriting the first one's last.
TEST_F(HubRecordingEvidence, ARecorderEndedWhileTheHubRunsLeavesItsLastSegmentPlaying) {
  auto client = hub::testing::SimpleWsClient::connect(hub_.port, 10s);
  ASSERT_TRUE(client) << client.error();
  const std::string token = hub_.pair(*client);
  ASSERT_FALSE(token.empty());
  const int first = record_a_while();
  ASSERT_NE(first, 0);
  const json reply =
      hub::app::test::call_action(*client, "1", "cratescope.set_rtsp_secret", token,
                                  {{"camera_id", "cam-1"}, {"password", "new-secret"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const auto gone = seen_ending(first);
  ASSERT_TRUE(gone);
  const auto before = written_by(segments_, *gone);

  // The next recorder writes on; every segment the first one wrote is still as it left it.
  ASSERT_TRUE(eventually([&] {
    const int next = segment_writer(hub_.process->pid());
    return next != 0 && next != first;
  }));
  ASSERT_TRUE(eventually(
      [&] { return hub::recording::list_segments(segments_).size() >= before.size() + 2; }));
  expect_evidence(before, *gone, 1.0);
  for (const SegmentFile& s : before) {
    EXPECT_EQ(fs::file_size(s.path), s.size_bytes) << s.file_name << " was written over";
  }
}

}  // namespace
