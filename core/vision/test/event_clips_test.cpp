#include "core/vision/event_clips.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/fs.hpp"
#include "core/recording/test/file_times.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/log_capture.hpp"
#include "testing/mp4_stand_in.hpp"
#include "testing/segment_name.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using recording::test::write_segment;

// 2024-05-01 10:00:00 UTC.
const EventInstant t10 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;

// A stand-in for ffmpeg, found through TERNVALE_FFMPEG. A cut copies its concat list to
// "list.seen" and its arguments to "args", then follows the file "mode":
//   write N   writes N bytes to the output (the last argument) and exits 0: an MP4 box
//             structure of 20 minutes (when N holds it), then zeros
//   fail      writes two lines (the last with a credential URL, CRLF ends) and exits 1
//   hang      writes its pid to "pid" and sleeps until killed
// "-version" fails while "broken" exists.
class ClipFfmpeg {
 public:
  ClipFfmpeg() {
    std::ofstream(program()) << R"SH(#!/bin/bash
d=")SH" << dir_.path().string()
                             << R"SH("
if [ "$1" = "-version" ]; then [ -e "$d/broken" ] && exit 1; echo "ffmpeg version fake"; exit 0; fi
printf '%s\n' "$@" > "$d/args"
prev=""
for a in "$@"; do [ "$prev" = "-i" ] && cp "$a" "$d/list.seen"; prev="$a"; done
out="${@: -1}"
set -- $(cat "$d/mode")
case "$1" in
  write) t=$(stat -c %s "$d/clip.mp4")
         if [ "$2" -ge "$t" ]; then { cat "$d/clip.mp4"; head -c $(($2 - t)) /dev/zero; } > "$out"
         else head -c "$2" /dev/zero > "$out"; fi
         exit 0 ;;
  fail) : > "$out"; printf 'first line\r\n[in] open rtsp://admin:s3cret@cam/x failed\r\n' >&2; exit 1 ;;
  hang) echo $$ > "$d/pid"; exec sleep 600 ;;
esac
exit 3
)SH";
    ::chmod(program().c_str(), 0755);
    std::ofstream(dir_.path() / "clip.mp4", std::ios::binary) << hub::testing::mp4_stand_in(1200);
    mode("write 5000");
    env_.set("TERNVALE_FFMPEG", program().string());
  }
  fs::path program() const { return dir_.path() / "ffmpeg"; }
  void mode(const std::string& m) { std::ofstream(dir_.path() / "mode") << m; }
  void set_broken() { std::ofstream(dir_.path() / "broken") << ""; }
  bool ran() const { return fs::exists(dir_.path() / "args"); }
  std::vector<std::string> args() const { return lines(dir_.path() / "args"); }
  std::string list_seen() const { return read(dir_.path() / "list.seen"); }
  int pid() const {
    const std::string text = read(dir_.path() / "pid");
    return text.empty() ? 0 : std::stoi(text);
  }

  static std::string read(const fs::path& p) {
    auto text = platform::read_file(p);
    return text ? *text : std::string();
  }
  static std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  hub::testing::TempDir dir_;
  hub::testing::ScopedEnv env_;
};

EventRecord record_of(std::string type, std::string id = "6f1c7e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b") {
  EventRecord r;
  r.event_id = std::move(id);
  r.event_type = type;
  r.category = "security";
  r.severity = "P1";
  r.detector_code = type;
  r.detector_version = "1.0.0";
  r.pack_version = "1.0.0";
  r.lifecycle = "recovered";
  r.detail = json::object();
  r.started_at = t10;
  r.last_seen_at = t10 + 170s;
  r.recovered_at = t10 + 3min;
  r.trigger_count = 1;
  return r;
}

EventContext camera_context() {
  EventContext c;
  c.organization_id = "org-1";
  c.camera_name = "月台 1";
  c.camera_id = "dock/1";
  return c;
}

EventFrames with_keyframe(std::string jpeg) {
  EventFrames f;
  f.keyframe = std::move(jpeg);
  return f;
}

EventFrames with_recovery(std::string jpeg) {
  EventFrames f;
  f.recovery = std::move(jpeg);
  return f;
}

std::vector<std::string> roles(const OutboxEntry& e) {
  std::vector<std::string> out;
  for (const auto& k : e.extra_keyframes) out.push_back(k.role);
  return out;
}

class EventClips : public ::testing::Test {
 protected:
  EventClips() {
    ingest_ = std::make_shared<IngestState>(RingSettings{ring_, 600, 60}, true, false);
    runtime_ = new_detect_runtime(home_.root() / "vision-detect", ingest_);
    io_.pool = &rt_.blocking_pool();
  }

  // 60-second segments of `dock/1` starting at each `starts`, finished long ago.
  void add_segments(std::initializer_list<EventInstant> starts) {
    fs::create_directories(cam_dir_);
    for (EventInstant s : starts)
      write_segment(cam_dir_ / hub::testing::local_segment_name(s), 60, 10000, s + 60s);
  }
  // 09:57 to 10:05.
  void add_ring_around_ten() {
    for (int m = -3; m <= 5; ++m) add_segments({t10 + std::chrono::minutes(m)});
  }

  void process(std::vector<DetectAction> actions, EventFrames frames = {},
               EventContext context = camera_context()) {
    const EventKey key = make_event_key(context.camera_id.value_or(""), "x", "e");
    rt_.block_on(process_detect_event(runtime_, std::move(context), key, std::move(actions),
                                      std::move(frames), io_));
  }
  std::vector<OutboxEntry> queued() { return rt_.block_on(outbox_snapshot(*runtime_->outbox)); }
  std::expected<fs::path, std::string> cut(EventInstant start, EventInstant end) {
    return rt_.block_on(cut_ring_clip(cam_dir_, clip_, start, end, 60, io_));
  }
  std::vector<std::string> clips_left() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(clips_dir(*runtime_), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
  }

  hub::testing::TempHome home_;
  ClipFfmpeg ffmpeg_;
  rt::Runtime rt_{2, 2};
  fs::path ring_ = home_.root() / "vision-ring";
  fs::path cam_dir_ = ring_ / "dock_1";
  std::shared_ptr<IngestState> ingest_;
  std::shared_ptr<DetectRuntime> runtime_;
  fs::path clip_ = home_.root() / "vision-detect" / "clips" / "E.mp4";
  ClipIo io_;
};

TEST_F(EventClips, OnlyARecoveredIntrusionOrDockDoorOfACameraGetsAClip) {
  struct Case {
    const char* name;
    bool recovered;
    std::string event_type;
    bool with_camera;
    bool clip;
  };
  const Case cases[] = {
      {"recovered dock door", true, "dock_door_open", true, true},
      {"recovered intrusion", true, "intrusion", true, true},
      {"opened intrusion", false, "intrusion", true, false},
      {"recovered camera offline", true, "camera_offline", true, false},
      {"recorder-level context", true, "intrusion", false, false},
      {"type differing in case", true, "Intrusion", true, false},
      {"type with a blank", true, "intrusion ", true, false},
  };
  add_ring_around_ten();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventRecord r = record_of(c.event_type, "ev-" + std::to_string(n++));
    EventContext context = camera_context();
    if (!c.with_camera) context.camera_id.reset();
    std::vector<DetectAction> actions;
    if (c.recovered) {
      actions.push_back(action::Recovered{r});
    } else {
      actions.push_back(action::Opened{r});
    }
    const std::size_t before = queued().size();
    process(std::move(actions), {}, context);
    const auto list = queued();
    ASSERT_EQ(list.size(), before + 1);
    const json& payload = list.back().payload;
    EXPECT_EQ(payload["event_id"], r.event_id);
    EXPECT_EQ(payload["evidence_tier"], c.clip ? "edge_clip" : "keyframe_only");
    EXPECT_EQ(payload.contains("clip_ref"), c.clip);
    EXPECT_EQ(fs::exists(clips_dir(*runtime_) / (r.event_id + ".mp4")), c.clip);
  }
}

TEST_F(EventClips, RecoveredDockDoorCutsItsSpanWithAMinuteEachSide) {
  add_ring_around_ten();
  EventRecord r = record_of("dock_door_open");
  process({action::Recovered{r}}, with_recovery("\xff\xd8rec\xff\xd9"));

  const fs::path dir = clips_dir(*runtime_);
  const fs::path clip = dir / (r.event_id + ".mp4");
  const fs::path list = dir / (r.event_id + ".concat.txt");
  EXPECT_EQ(ffmpeg_.args(), (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y",
                                                      "-f", "concat", "-safe", "0", "-i",
                                                      list.string(), "-c", "copy", clip.string()}));
  // 09:59:00 to 10:04:00: the 09:58 segment ends at the window start, the 10:04 one starts at
  // its end.
  std::string want;
  for (int m = -1; m <= 3; ++m) {
    want += "file '" +
            (cam_dir_ / hub::testing::local_segment_name(t10 + std::chrono::minutes(m))).string() +
            "'\n";
  }
  EXPECT_EQ(ffmpeg_.list_seen(), want);
  EXPECT_EQ(clips_left(), (std::vector<std::string>{r.event_id + ".mp4"}));

  const auto list_after = queued();
  ASSERT_EQ(list_after.size(), 1u);
  EXPECT_EQ(list_after[0].payload["evidence_tier"], "edge_clip");
  EXPECT_EQ(list_after[0].payload["clip_ref"], r.event_id + ".mp4");
  EXPECT_EQ(roles(list_after[0]), (std::vector<std::string>{"recovered"}));
  EXPECT_FALSE(list_after[0].keyframe_file.has_value());
}

TEST_F(EventClips, WithoutRecoveredAtTheWindowEndsAMinuteAfterLastSeen) {
  EventRecord r = record_of("intrusion");
  r.recovered_at.reset();
  const auto [start, end] = clip_window(r);
  EXPECT_EQ(start, t10 - 60s);
  EXPECT_EQ(end, t10 + 170s + 60s);
}

TEST_F(EventClips, ConcatListIsNamedAfterTheEvent) {
  EXPECT_EQ(concat_list_path("/c/E.mp4"), fs::path("/c/E.concat.txt"));
  EXPECT_EQ(concat_list_path("/c/6f1c.mp4"), fs::path("/c/6f1c.concat.txt"));
}

TEST_F(EventClips, ARecoveredEventKeepsKeyframesOnlyWhenTheClipFails) {
  struct Case {
    const char* name;
    bool ring;         // segments around ten o'clock
    bool recent_only;  // one segment begun ten seconds ago, still being written
    const char* mode;
    bool broken;
    std::string message;
  };
  const std::string no_segments =
      "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）";
  const Case cases[] = {
      {"ring started less than a segment ago", false, true, "write 5000", false, no_segments},
      {"camera without a ring directory", false, false, "write 5000", false, no_segments},
      {"ffmpeg writes too little", true, false, "write 4096", false,
       "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试"},
      // Last: the lookup stays broken.
      {"no working ffmpeg", true, false, "write 5000", true,
       "录像组件异常（ffmpeg 不可用），无法固化片段；已自动记录，请稍后重试或联系支持"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub::testing::LogCapture log("vision_detect");
    fs::remove_all(ring_);
    if (c.ring) add_ring_around_ten();
    EventRecord r = record_of("intrusion", std::string("ev-") + c.mode);
    if (c.recent_only) {
      const auto now = std::chrono::system_clock::now();
      fs::create_directories(cam_dir_);
      write_segment(cam_dir_ / hub::testing::local_segment_name(now - 10s), 10, 10000, now);
      r.started_at = now - 5s;
      r.recovered_at = now;
    }
    ffmpeg_.mode(c.mode);
    if (c.broken) ffmpeg_.set_broken();
    process({action::Recovered{r}});
    EXPECT_EQ(queued().back().payload["evidence_tier"], "keyframe_only");
    EXPECT_FALSE(queued().back().payload.contains("clip_ref"));
    EXPECT_EQ(log.lines_with("证据固化失败"),
              (std::vector<std::string>{"debug vision detect: 事件 " + r.event_id +
                                        " 证据固化失败（保留关键帧档）：" + c.message}));
    EXPECT_EQ(clips_left(), std::vector<std::string>{});
    if (!c.ring) {
      EXPECT_EQ(fs::exists(cam_dir_), c.recent_only);
    }
  }
}

TEST_F(EventClips, CutFailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    const char* mode;
    std::string message;
    bool ran;
  };
  const Case cases[] = {
      {"exit 1 names a masked address without its carriage return", "fail",
       "固化失败（exit code: 1）：[in] open rtsp://***@cam/x failed", true},
      {"exactly 4,096 bytes", "write 4096",
       "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试", true},
      {"no output at all", "write 0", "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试",
       true},
  };
  add_ring_around_ten();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg_.mode(c.mode);
    auto got = cut(t10, t10 + 2min);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
    EXPECT_EQ(ffmpeg_.ran(), c.ran);
    EXPECT_EQ(clips_left(), std::vector<std::string>{});
  }
  ffmpeg_.mode("write 4097");
  auto ok = cut(t10, t10 + 2min);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, clip_);
  EXPECT_EQ(fs::file_size(clip_), 4097u);
  EXPECT_EQ(clips_left(), std::vector<std::string>{"E.mp4"});
}

TEST_F(EventClips, CutStepsThatFailBeforeFfmpegRuns) {
  add_ring_around_ten();
  EXPECT_EQ(cut(t10, t10).error(), "固化时间段不对：结束时间必须晚于开始时间");
  EXPECT_EQ(cut(t10, t10 - 1ns).error(), "固化时间段不对：结束时间必须晚于开始时间");

  // A window before the ring.
  EXPECT_EQ(cut(t10 - 1h, t10 - 50min).error(),
            "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）");

  // The clips folder cannot be made: a file stands where it should be.
  const fs::path blocker = home_.root() / "blocker";
  std::ofstream(blocker) << "x";
  auto no_dir = rt_.block_on(cut_ring_clip(cam_dir_, blocker / "E.mp4", t10, t10 + 1min, 60, io_));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("固化目录创建失败：")) << no_dir.error();
  EXPECT_GT(no_dir.error().size(), std::string_view("固化目录创建失败：").size());

  // The lookup names a program that cannot be started.
  ClipIo missing = io_;
  missing.find_ffmpeg = []() -> boost::asio::awaitable<std::optional<fs::path>> {
    co_return fs::path("/nonexistent/ffmpeg");
  };
  auto no_start =
      rt_.block_on(cut_ring_clip(cam_dir_, clip_, t10, t10 + 1min, 60, std::move(missing)));
  ASSERT_FALSE(no_start.has_value());
  EXPECT_TRUE(no_start.error().starts_with("固化进程启动失败：")) << no_start.error();
  EXPECT_FALSE(fs::exists(concat_list_path(clip_)));
  EXPECT_FALSE(ffmpeg_.ran());
}

TEST(ClipTailText, LastLineMaskedAndCut) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string long_line(200, 'x');
  const Case cases[] = {
      {"empty", "", ""},
      {"one line with a final line feed", "a\n", "a"},
      {"crlf ends", "a\r\nb\r\n", "b"},
      {"last line without line feed", "a\nb", "b"},
      {"empty last line", "a\n\n", ""},
      {"credentials masked", "x\nrtsp://u:p@h:554/s bad\n", "rtsp://***@h:554/s bad"},
      {"160 characters kept", "a\n" + long_line, std::string(160, 'x')},
      {"characters, not bytes",
       std::string(170, '\x01') + "\n" +
           [] {
             std::string s;
             for (int i = 0; i < 170; ++i) s += "固";
             return s;
           }(),
       [] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += "固";
         return s;
       }()},
      {"invalid UTF-8 replaced", "ok \xff\n", "ok \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_tail_text(c.in), c.want);
  }
}

TEST_F(EventClips, KeyFramesFollowTheAction) {
  struct Case {
    const char* name;
    int kind;  // 0 Opened, 1 Recovered, 2 Updated, 3 Reopened
    EventFrames frames;
    bool keyframe;
    std::vector<std::string> roles;
  };
  const std::string jpeg = "\xff\xd8jpeg\xff\xd9";
  const EventFrames all{jpeg, {{"before", jpeg}, {"peak", jpeg}}, jpeg};
  const Case cases[] = {
      {"opened", 0, all, true, {"before", "peak"}},
      {"opened without frames", 0, {}, false, {}},
      {"recovered with a recovery frame", 1, all, false, {"recovered"}},
      {"recovered without one", 1, {jpeg, {{"peak", jpeg}}, std::nullopt}, false, {}},
      {"updated", 2, all, false, {}},
      {"reopened", 3, all, false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // camera_occlusion never clips, so only the frames differ.
    EventRecord r = record_of("camera_occlusion", "ev-" + std::to_string(n++));
    std::vector<DetectAction> actions;
    switch (c.kind) {
      case 0:
        actions.push_back(action::Opened{r});
        break;
      case 1:
        actions.push_back(action::Recovered{r});
        break;
      case 2:
        actions.push_back(action::Updated{r});
        break;
      default:
        actions.push_back(action::Reopened{r});
        break;
    }
    process(std::move(actions), c.frames);
    const OutboxEntry e = queued().back();
    EXPECT_EQ(e.payload["event_id"], r.event_id);
    EXPECT_EQ(e.keyframe_file.has_value(), c.keyframe);
    EXPECT_EQ(roles(e), c.roles);
  }
  EXPECT_FALSE(ffmpeg_.ran());
}

TEST_F(EventClips, AutoPauseIsQueuedAfterTheEventAndPausesTheDetector) {
  EventRecord r = record_of("intrusion");
  r.lifecycle = "triggered";
  process({action::Opened{r}, action::AutoPause{"dock/1", "intrusion", "事件频次异常（疑似故障）"}},
          with_keyframe("\xff\xd8k\xff\xd9"));
  const auto list = queued();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].payload["event_id"], r.event_id);
  EXPECT_TRUE(list[0].keyframe_file.has_value());
  EXPECT_EQ(list[1].payload["detector_code"], "intrusion");
  EXPECT_FALSE(list[1].keyframe_file.has_value());
  EXPECT_TRUE(list[1].extra_keyframes.empty());
  EXPECT_EQ(load_paused_detectors(*runtime_), (std::vector<std::string>{"dock/1|intrusion"}));
  EXPECT_FALSE(ffmpeg_.ran());
}

TEST_F(EventClips, AFailedPushIsLoggedAndTheNextActionStillRuns) {
  hub::testing::LogCapture log("vision_detect");
  // Key frames cannot be written once the detection directory is gone; an entry without one
  // still queues.
  fs::remove_all(home_.root() / "vision-detect");
  EventRecord r = record_of("intrusion");
  process({action::Opened{r}, action::AutoPause{"dock/1", "intrusion", "条件反复抖动"}},
          with_keyframe("\xff\xd8k\xff\xd9"));
  const auto list = queued();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].payload["detector_code"], "intrusion");
  EXPECT_NE(list[0].payload["event_id"], r.event_id);
  const auto warned = log.lines_with("事件落箱失败");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_TRUE(warned[0].starts_with("warning vision detect: 事件落箱失败：关键帧落盘失败"))
      << warned[0];
}

TEST_F(EventClips, StoppingTheWorkerKillsTheCut) {
  add_ring_around_ten();
  ffmpeg_.mode("hang");
  EventRecord r = record_of("intrusion");
  rt::Task task =
      rt::spawn(rt_.executor(), process_detect_event(runtime_, camera_context(),
                                                     make_event_key("dock/1", "intrusion", "e"),
                                                     {action::Recovered{r}}, {}, io_));
  ASSERT_TRUE(hub::testing::wait_until([&] { return ffmpeg_.pid() != 0; }));
  const int pid = ffmpeg_.pid();
  task.abort();
  EXPECT_TRUE(hub::testing::wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace hub::vision
