// The recording cloud sync through the real ternvale-hub bound to the fake cloud: seeded
// segments trimmed as planned, a joined fetch and a key frame uploaded, the status rows; and an
// unpaired hub that deletes nothing.
#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "core/base/rfc3339.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_edge_box.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::app::test::eventually;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::string_view kAnonKey = "e2e-rec-key-91ab";
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Names in the hub's zone, Asia/Shanghai (+08:00, no clock changes).
std::string segment_name(SysTime start) {
  return "seg-" +
         date::format("%Y%m%dT%H%M%S", std::chrono::floor<std::chrono::seconds>(start + 8h)) +
         ".mp4";
}

void set_mtime(const fs::path& p, SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns.count() / 1'000'000'000),
                              static_cast<long>(ns.count() % 1'000'000'000)}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

class HubRecordingSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
    hub::testing::create_recording_tables(fake_);
    fake_.create_table("lumaroks");
    fake_.create_table("devices");
    fake_.require_api_key(std::string(kAnonKey));
    fs::create_directories(segments_);
    clip_ = hub_.home.root() / "clip.mp4";
    const auto made = hub::rt::run_capture(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "mpeg4", "-y", clip_.string()},
        60s);
    ASSERT_TRUE(made && made->status.success());
  }

  // A copy of the clip (or a sparse file of `size`) as a segment started `age` ago.
  std::string seed(std::chrono::seconds age, std::uint64_t size = 0) {
    const SysTime start = std::chrono::floor<std::chrono::seconds>(now_ - age);
    const std::string name = segment_name(start);
    const fs::path p = segments_ / name;
    if (size == 0) {
      fs::copy_file(clip_, p);
    } else {
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    set_mtime(p, start + 60s);
    return name;
  }
  static SysTime start_of(const std::string& name) {
    std::istringstream in(name.substr(4, 15));
    date::local_seconds local;
    in >> date::parse("%Y%m%dT%H%M%S", local);
    return SysTime(local.time_since_epoch() - 8h);
  }

  ::testing::AssertionResult start(bool paired,
                                   const std::function<void(hub::base::HubConfig&)>& tweak = {}) {
    hub::base::HubConfig config;
    if (paired) config.hub.token_hash = std::string(64, 'a');
    config.cloud.enabled = true;
    config.cloud.supabase_url = fake_.base_url();
    config.cloud.supabase_anon_key = hub::base::Secret(std::string(kAnonKey));
    config.cloud.organization_id = "org-1";
    config.cloud.hub_row_id = "hub-row-1";
    config.cratescope = hub::app::test::lavfi_recording(segments_, 60);
    config.cratescope.ring_hours = 72;
    config.cratescope.disk_cap_gb = 1;
    if (tweak) tweak(config);
    hub_.write_config(config);
    const auto pem = hub_.home.root() / "store.pem";
    if (!hub::testing::write_system_bundle_with(pem, fake_.ca_pem())) {
      return ::testing::AssertionFailure() << "no CA store";
    }
    hub_.trusted_ca_pem = pem;
    hub_.extra_env = {{"TZ", "Asia/Shanghai"}};
    return hub_.start();
  }

  json row(const std::string& table, const std::string& id) const {
    for (const json& r : fake_.rows(table)) {
      if (r.value("id", json()) == id) return r;
    }
    return nullptr;
  }
  bool exists(const std::string& name) const { return fs::exists(segments_ / name); }

  hub::testing::FakeCloud fake_;
  RunningHub hub_;
  fs::path segments_ = hub_.home.root() / "rec";
  fs::path clip_;
  SysTime now_ = std::chrono::system_clock::now();
};

TEST_F(HubRecordingSync, ABoundHubTrimsPublishesAndServes) {
  const std::string kept = seed(200h);         // protected, far past the ring
  const std::string aged = seed(100h);         // past the ring
  const std::string big = seed(5h, 2 * kGiB);  // over the 1 GiB cap alone
  const std::string a = seed(2h + 60s);
  const std::string b = seed(2h);
  fake_.put_rows(
      "pack_video_segments",
      json::array({{{"hub_id", "hub-row-1"}, {"file_name", kept}, {"protected", true}}}));
  fake_.put_rows("pack_video_windows",
                 json::array({{{"id", "w1"},
                               {"opened_at", hub::base::rfc3339_utc(start_of(a) + 30s)},
                               {"closed_at", hub::base::rfc3339_utc(start_of(b) + 5s)},
                               {"organization_id", "org-1"}}}));
  fake_.put_rows("pack_video_fetch_requests",
                 json::array({{{"id", "f1"},
                               {"window_id", "w1"},
                               {"hub_id", "hub-row-1"},
                               {"status", "queued"},
                               {"created_at", "2024-01-01T00:00:00Z"}}}));
  fake_.put_rows("pack_video_keyframes",
                 json::array({{{"id", "k1"},
                               {"hub_id", "hub-row-1"},
                               {"status", "pending"},
                               {"captured_at", hub::base::rfc3339_utc(start_of(b) + 1s)},
                               {"created_at", "2024-01-01T00:00:00Z"}}}));
  ASSERT_TRUE(start(true));

  ASSERT_TRUE(eventually([&] { return row("pack_video_keyframes", "k1")["status"] == "done"; }))
      << read_all(hub_.log_path);
  EXPECT_EQ(row("pack_video_fetch_requests", "f1")["status"], "done");
  EXPECT_EQ(row("pack_video_fetch_requests", "f1")["cloud_path"], "org-1/fetch/f1.mp4");
  const auto joined = fake_.object("crate-scope", "org-1/fetch/f1.mp4");
  ASSERT_TRUE(joined);
  EXPECT_GT(joined->bytes.size(), fs::file_size(segments_ / a));  // two clips in one
  const auto frame = fake_.object("crate-scope", "org-1/keyframes/k1.jpg");
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->bytes.starts_with("\xff\xd8"));

  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(aged));
  EXPECT_FALSE(exists(big));
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
  const std::string log = read_all(hub_.log_path);
  EXPECT_NE(log.find("cratescope: 本地清理删除 2 个过期片段"), std::string::npos) << log;

  const json status = fake_.rows("pack_hub_recorder_status");
  ASSERT_EQ(status.size(), 1u) << status.dump();
  EXPECT_EQ(status[0]["hub_id"], "hub-row-1");
  EXPECT_EQ(status[0]["organization_id"], "org-1");
  EXPECT_EQ(status[0]["disk_cap_bytes"], kGiB);
  std::set<std::string> indexed;
  for (const json& r : fake_.rows("pack_video_segments")) {
    if (r["hub_id"] == "hub-row-1") indexed.insert(r["file_name"].get<std::string>());
  }
  EXPECT_TRUE(indexed.contains(kept) && indexed.contains(a) && indexed.contains(b));
}

TEST_F(HubRecordingSync, AnUnpairedHubDeletesNothing) {
  const std::string aged = seed(100h);
  const std::string big = seed(5h, 2 * kGiB);
  const std::string broken = seed(3h, 100);
  ASSERT_TRUE(start(false));
  // The recorder runs: its first segment appears, so the run loop has ticked.
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(segments_)) n += e.path().extension() == ".mp4";
    return n > 3;
  })) << read_all(hub_.log_path);
  std::this_thread::sleep_for(6s);  // past another tick
  EXPECT_TRUE(exists(aged));
  EXPECT_TRUE(exists(big));
  EXPECT_TRUE(exists(broken));
  for (const auto& r : fake_.requests())
    EXPECT_EQ(r.target.find("/rest/v1/pack_"), std::string::npos) << r.target;
}

// A plan of the station's camera: judged from the recording at `created_at`, or from the
// preview snapshot for "before_seal".
json check_plan(const std::string& id, const std::string& trigger,
                std::optional<SysTime> created_at) {
  json row = {{"id", id},
              {"window_id", "win-" + id},
              {"organization_id", "org-1"},
              {"station_id", "st-1"},
              {"check_kind", "anomaly"},
              {"trigger_point", trigger},
              {"expected", json::object()},
              {"status", "pending"}};
  if (created_at) row["created_at"] = hub::base::rfc3339_utc(*created_at);
  return row;
}

class HubCheckPlans : public HubRecordingSync {
 protected:
  void SetUp() override {
    HubRecordingSync::SetUp();
    if (IsSkipped()) return;
    fake_.put_rows("pack_cameras", json::array({{{"id", "cam-1"}, {"station_id", "st-1"}}}));
    fake_.create_table("pack_video_check_plans");
    fake_.create_table("pack_video_events");
    // The preview the recorder keeps beside its segments.
    const auto made = hub::rt::run_capture(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "color=white:size=160x120", "-frames:v", "1", "-y", (segments_ / "snapshot.jpg").string()},
        60s);
    ASSERT_TRUE(made && made->status.success());
  }
  json event_of(const std::string& plan_id) const {
    for (const json& e : fake_.rows("pack_video_events")) {
      if (e["payload"]["plan_id"] == plan_id) return e;
    }
    return nullptr;
  }
};

TEST_F(HubCheckPlans, JudgedLocallyFromTheRecordingAndTheSnapshot) {
  const std::string seg = seed(2h);
  // Without a moment, the snapshot is the only picture the plan can have.
  fake_.put_rows("pack_video_check_plans",
                 json::array({check_plan("rec", "after_pack", start_of(seg) + 1s),
                              check_plan("snap", "before_seal", std::nullopt)}));
  ASSERT_TRUE(start(true, [](hub::base::HubConfig& c) { c.cratescope.camera_id = "cam-1"; }));
  ASSERT_TRUE(eventually([&] {
    return row("pack_video_check_plans", "rec")["status"] == "done" &&
           row("pack_video_check_plans", "snap")["status"] == "done";
  })) << fake_.rows("pack_video_check_plans").dump()
      << read_all(hub_.log_path);
  for (const char* id : {"rec", "snap"}) {
    SCOPED_TRACE(id);
    const json event = event_of(id);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["event_type"], "ai");
    EXPECT_EQ(event["payload"]["simulation"], true);
    EXPECT_EQ(event["payload"]["check"], "anomaly");
    EXPECT_EQ(row("pack_video_check_plans", id)["result_event_id"], event["id"]);
    EXPECT_EQ(row("pack_video_check_plans", id)["claimed_by"], "hub-row-1");
  }
}

TEST_F(HubCheckPlans, JudgedByAnEdgeBox) {
  hub::testing::FakeEdgeBox box;
  box.set_reply(
      {.body = R"({"verdict":"warn","confidence":0.4,"detail":"盒子判定","simulation":false})"});
  fake_.put_rows("pack_video_check_plans",
                 json::array({check_plan("edge", "before_seal", std::nullopt)}));
  ASSERT_TRUE(start(true, [&](hub::base::HubConfig& c) {
    c.cratescope.camera_id = "cam-1";
    c.cratescope.inference_mode = "edge";
    c.cratescope.inference_endpoint = box.endpoint() + "/";
  }));
  ASSERT_TRUE(eventually([&] { return row("pack_video_check_plans", "edge")["status"] == "done"; }))
      << read_all(hub_.log_path);
  const json event = event_of("edge");
  EXPECT_EQ(event["payload"]["verdict"], "warn");
  EXPECT_EQ(event["payload"]["confidence"], 0.4);
  EXPECT_EQ(event["payload"]["detail"], "盒子判定");
  EXPECT_EQ(event["payload"]["simulation"], false);
  const auto bodies = box.infer_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0]["image_base64"].get<std::string>().starts_with("/9j/"));  // a JPEG
  EXPECT_EQ(json::parse(bodies[0]["context"].get<std::string>())["window_id"], "win-edge");
}

}  // namespace
