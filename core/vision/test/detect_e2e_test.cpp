// The detection runtime end to end on real parts: a replayed file recorded into the vision ring
// and pumped to the workers by real ffmpeg, intrusion on picture.onnx through OpenCV's dnn
// module, events through the real clip step into the outbox. Its own process: the shared model
// reads its pin and VISION_MODEL_DIR at the first load.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/rfc3339.hpp"
#include "core/camera/ingest_supervisor.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/detect/model_store.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/detect_runtime.hpp"
#include "core/vision/detect_worker.hpp"
#include "core/vision/warehouse_schedule.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"
#include "testing/yolox_models.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::wait_until;
using nlohmann::json;

// The replayed picture: a dim moving test pattern with a white box in the lower right quarter
// from 4 s to 12 s of every 40 s loop. The pattern gives the ring segments the size of real
// ones; a plain black picture makes segments so small that they count as broken.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kBoxX = 380, kBoxY = 200, kBoxW = 240, kBoxH = 150;

bool make_box_clip(const fs::path& path) {
  const std::string filter = fmt::format(
      "testsrc2=s={}x{}:r=10,lutyuv=y=val/6:u=128:v=128,"
      "drawbox=x={}:y={}:w={}:h={}:color=white:t=fill:enable='between(t,4,12)'",
      kWidth, kHeight, kBoxX, kBoxY, kBoxW, kBoxH);
  const auto made =
      rt::run_capture({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", filter, "-t", "40",
                       "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", path.string()},
                      60s);
  return made && made->status.success();
}

// The live ffmpeg children of this process, by their argument lines.
std::vector<std::string> ffmpeg_children() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    std::ifstream cmd_file(entry.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmd_file)), {});
    const std::string argv0 = cmd.substr(0, cmd.find('\0'));
    if (fs::path(argv0).filename() != "ffmpeg") continue;
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out.push_back(std::move(cmd));
  }
  return out;
}

std::size_t pump_ffmpegs() {
  std::size_t n = 0;
  for (const std::string& cmd : ffmpeg_children()) n += cmd.find("image2pipe") != std::string::npos;
  return n;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The grey level at a point of a key frame file; -1 when it does not decode at the camera size.
int brightness_at(const fs::path& jpeg, int x, int y) {
  const auto frame = decode_jpeg_frame(read_bytes(jpeg), {});
  if (!frame || frame->width != kWidth || frame->height != kHeight) return -1;
  const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3;
  return (frame->rgb[at] + frame->rgb[at + 1] + frame->rgb[at + 2]) / 3;
}
int box_centre(const fs::path& jpeg) {
  return brightness_at(jpeg, kBoxX + kBoxW / 2, kBoxY + kBoxH / 2);
}
int background(const fs::path& jpeg) { return brightness_at(jpeg, 60, 60); }

std::chrono::system_clock::time_point instant(const json& text) {
  const auto t = text.is_string() ? base::parse_rfc3339(text.get<std::string>()) : std::nullopt;
  return t ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->instant)
           : std::chrono::system_clock::time_point{};
}

const OutboxEntry* find_entry(const std::vector<OutboxEntry>& list, std::string_view lifecycle) {
  for (const OutboxEntry& e : list) {
    if (e.payload.value("event_type", "") == "intrusion" &&
        e.payload.value("lifecycle", "") == lifecycle) {
      return &e;
    }
  }
  return nullptr;
}

std::optional<fs::path> extra_frame(const fs::path& dir, const OutboxEntry& e,
                                    std::string_view role) {
  for (const auto& [r, path] : outbox_extra_keyframe_paths(dir, e)) {
    if (r == role) return path;
  }
  return std::nullopt;
}

class DetectEndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kClosed = "dock-7";  // its warehouse is closed now
  static constexpr const char* kOpen = "office-2";  // open now: the same box must not count

  DetectEndToEnd() {
    home_.env().unset("TERNVALE_FFMPEG");
    const fs::path models = home_.root() / "models";
    home_.env().set("VISION_MODEL_DIR", models.string());
    override_pinned_yolox_digest(
        sha256_hex(hub::testing::install_yolox_model("picture.onnx", models)));
    io_.pool = &runtime_.blocking_pool();
  }
  ~DetectEndToEnd() override {
    {
      auto workers = detect_->workers.write_blocking();
      for (auto& [id, w] : *workers) {
        w.stop->store(true);
        w.task.abort();
      }
    }
    stop_ring();
    runtime_.stop();
  }

  // The camera's row as the camera sync leaves it; the frame pump looks it up here.
  void register_camera(const std::string& id) {
    VisionCameraRow row;
    row.id = id;
    row.adapter_code = "file_replay";
    row.source_ref = clip_.string();
    ingest_->registry.write_blocking()->cameras.push_back(row);
  }

  // The camera's ring supervisor, started and kept as the camera sync does.
  void record(const std::string& id) {
    VisionCameraRow row;
    {
      auto registry = ingest_->registry.write_blocking();
      for (const VisionCameraRow& r : registry->cameras) {
        if (r.id == id) row = r;
      }
    }
    const IngestSource source = ingest_source_from_camera(row, std::nullopt);
    const RingSettings ring = *ingest_->ring.read_blocking();
    IngestHandle h;
    h.fingerprint =
        ingest_config_fingerprint(source, ring.ring_dir, ring.ring_seconds, ring.segment_seconds);
    h.stop = std::make_shared<std::atomic<bool>>(false);
    h.status = new_source_status(source, camera_dir(ring.ring_dir, id));
    h.task = rt::spawn(runtime_.executor(),
                       run_ingest_supervisor(source, ring.ring_dir, ring.ring_seconds,
                                             ring.segment_seconds, ingest_, h.status, h.stop, io_));
    ingest_->registry.write_blocking()->sources.emplace(id, std::move(h));
  }
  IngestSourceStatus ring_status(const std::string& id) {
    SharedStatus status = ingest_->registry.write_blocking()->sources.at(id).status;
    return *status->read_blocking();
  }
  void stop_ring() {
    std::vector<rt::Task> tasks;
    {
      auto registry = ingest_->registry.write_blocking();
      for (auto& [id, h] : registry->sources) {
        h.stop->store(true);
        tasks.push_back(h.task);
      }
    }
    for (rt::Task& t : tasks) {
      if (!wait_until([&] { return t.is_finished(); }, 30s)) t.abort();
    }
  }

  WorkerPlan worker_plan(const std::string& camera, WarehouseSchedule schedule) const {
    WorkerPlan s;
    s.camera_id = camera;
    s.organization_id = "org-1";
    s.camera_name = camera + " 月台";
    s.schedule = schedule;
    s.fingerprint = "00000000000000e2";
    s.hub_id = "hub-1";
    s.warehouse_id = "wh-1";
    // Intrusion alone: the health detectors would see a still, mostly black picture.
    s.detector_settings = {
        {"detectors",
         {{"camera_offline", {{"enabled", false}}},
          {"camera_occlusion", {{"enabled", false}}},
          {"intrusion", {{"min_confidence", 0.3}, {"persist_s", 1}, {"recovery_hold_s", 3}}}}}};
    return s;
  }
  // Closed all day, every day.
  static WarehouseSchedule closed_now() {
    return parse_warehouse_schedule(
        json::parse(R"([{"days":[0,1,2,3,4,5,6],"start":"00:00","end":"00:00"}])"), json::array(),
        "Asia/Shanghai");
  }
  // Closed for an hour that starts two hours from now.
  static WarehouseSchedule open_now() {
    const auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
    const long hour = (now.time_since_epoch().count() + 2) % 24;
    return parse_warehouse_schedule(
        json::parse(
            fmt::format(R"([{{"days":[0,1,2,3,4,5,6],"start":"{:02}:00","end":"{:02}:00"}}])", hour,
                        (hour + 1) % 24)),
        json::array(), "UTC");
  }

  void reconcile(std::vector<WorkerPlan> plans) {
    runtime_.block_on(reconcile_detect_workers(std::move(plans), detect_));
  }
  std::vector<OutboxEntry> entries(DetectRuntime& d) {
    return runtime_.block_on(outbox_snapshot(*d.outbox));
  }

  hub::testing::TempHome home_;
  hub::testing::LogCapture log_{
      {"vision_detect", "vision_ingest", "vision_detectors_ops", "vision_model_store"}};
  rt::Runtime runtime_{4, 2};
  IngestIo io_;
  const fs::path clip_ = home_.root() / "box.mp4";
  const fs::path detect_dir_ = home_.root() / "vision-detect";
  std::shared_ptr<IngestState> ingest_ =
      std::make_shared<IngestState>(RingSettings{home_.root() / "vision-ring", 600, 2}, true, true);
  std::shared_ptr<DetectRuntime> detect_ = new_detect_runtime(detect_dir_, ingest_);
};

TEST_F(DetectEndToEnd, ABoxInAClosedWarehouseOpensAndRecoversAnIntrusionWithItsClip) {
  ASSERT_TRUE(make_box_clip(clip_));
  register_camera(kClosed);
  register_camera(kOpen);
  record(kClosed);
  ASSERT_TRUE(
      wait_until([&] { return ring_status(kClosed).state == IngestRunState::Running; }, 60s))
      << ring_status(kClosed).message << "\n"
      << log_.text();

  reconcile({worker_plan(kClosed, closed_now()), worker_plan(kOpen, open_now())});
  ASSERT_TRUE(
      wait_until([&] { return find_entry(entries(*detect_), "recovered") != nullptr; }, 90s, 100ms))
      << log_.text();
  ASSERT_EQ(pump_ffmpegs(), 2u) << log_.text();

  // The reconcile with no cameras stops both workers, and their pumps' ffmpeg with them.
  std::vector<rt::Task> workers;
  for (const auto& [id, w] : std::map(*detect_->workers.read_blocking())) {
    workers.push_back(w.task);
  }
  reconcile({});
  EXPECT_TRUE(detect_->workers.read_blocking()->empty());
  for (rt::Task& t : workers) EXPECT_TRUE(wait_until([&] { return t.is_finished(); }, 30s));
  EXPECT_TRUE(wait_until([] { return pump_ffmpegs() == 0; }, 30s));

  const std::vector<OutboxEntry> list = entries(*detect_);
  SCOPED_TRACE(log_.text());
  for (const OutboxEntry& e : list) {
    EXPECT_EQ(e.payload.value("event_type", ""), "intrusion") << e.payload.dump();
    EXPECT_EQ(e.payload.value("camera_id", ""), kClosed) << e.payload.dump();
  }

  const OutboxEntry* opened = find_entry(list, "triggered");
  ASSERT_NE(opened, nullptr);
  json op = opened->payload;
  EXPECT_EQ(op["severity"], "P1");
  EXPECT_EQ(op["evidence_tier"], "keyframe_only");
  // The people picture.onnx found lie on the box.
  const json objects = op["detail"]["objects"];
  ASSERT_TRUE(objects.is_array() && !objects.empty()) << op.dump();
  for (json o : objects) {
    EXPECT_EQ(o["class"], "person");
    const double cx = (o["bbox"][0].get<double>() + o["bbox"][2].get<double>()) / 2 * kWidth;
    const double cy = (o["bbox"][1].get<double>() + o["bbox"][3].get<double>()) / 2 * kHeight;
    EXPECT_TRUE(cx >= kBoxX - 32 && cx <= kBoxX + kBoxW + 32) << o.dump();
    EXPECT_TRUE(cy >= kBoxY - 32 && cy <= kBoxY + kBoxH + 32) << o.dump();
  }
  // Its key frame and the onset frame show the box.
  const auto key_frame = outbox_keyframe_path(detect_dir_, *opened);
  ASSERT_TRUE(key_frame);
  EXPECT_GT(box_centre(*key_frame), 200);
  EXPECT_LT(background(*key_frame), 40);
  const auto onset = extra_frame(detect_dir_, *opened, "onset");
  ASSERT_TRUE(onset);
  EXPECT_GT(box_centre(*onset), 200);

  const OutboxEntry* recovered = find_entry(list, "recovered");
  ASSERT_NE(recovered, nullptr);
  json rp = recovered->payload;
  EXPECT_EQ(rp["event_id"], op["event_id"]);
  EXPECT_EQ(rp["evidence_tier"], "edge_clip");
  EXPECT_FALSE(recovered->keyframe_file);
  const auto after = extra_frame(detect_dir_, *recovered, "recovered");
  ASSERT_TRUE(after);
  EXPECT_LT(box_centre(*after), 40);

  // The clip is cut from the ring and holds the event's length of 10 fps pictures. Frames are
  // counted, not the duration: the joined segments keep their stream's timestamps, and the
  // container duration spans the gaps between them.
  ASSERT_EQ(rp["clip_ref"], op["event_id"].get<std::string>() + ".mp4");
  const fs::path clip = clips_dir(*detect_) / rp["clip_ref"].get<std::string>();
  ASSERT_TRUE(fs::exists(clip));
  const auto probe = rt::run_capture(
      {"ffprobe", "-v", "error", "-count_packets", "-show_entries",
       "stream=codec_name,nb_read_packets", "-of", "default=noprint_wrappers=1", clip.string()},
      30s);
  ASSERT_TRUE(probe && probe->status.success());
  EXPECT_NE(probe->out.find("codec_name=h264"), std::string::npos) << probe->out;
  const auto at = probe->out.find("nb_read_packets=");
  ASSERT_NE(at, std::string::npos) << probe->out;
  const int frames = std::stoi(probe->out.substr(at + 16));
  const std::chrono::duration<double> lasted =
      instant(rp["recovered_at"]) - instant(rp["started_at"]);
  EXPECT_GT(lasted.count(), 5.0) << rp.dump();
  EXPECT_GE(frames, (lasted.count() - 1.0) * 10) << probe->out;

  json status = runtime_.block_on(detect_status_json(*detect_));
  EXPECT_EQ(status["outbox_pending"], list.size()) << status.dump();
  EXPECT_EQ(status["paused"], json::array()) << status.dump();

  // A runtime started afresh on the same directory finds the same queue.
  auto reloaded = new_detect_runtime(detect_dir_, ingest_);
  EXPECT_EQ(entries(*reloaded), list);
  EXPECT_EQ(runtime_.block_on(detect_status_json(*reloaded))["outbox_pending"], list.size());

  stop_ring();
  EXPECT_TRUE(wait_until([] { return ffmpeg_children().empty(); }, 30s));
}

}  // namespace
}  // namespace hub::vision
