#include "core/vision/camera_backfill.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/base/config_file.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/vision/test/feed_fixture.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/hang_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;
using recording::CloudCameraSummary;
using testing::FakeCloud;

PackCameraRow row(std::string id, bool enabled, std::string name = "", std::string type = "uvc") {
  return PackCameraRow{std::move(id), std::move(name), std::move(type), std::nullopt, enabled};
}

TEST(CameraBackfill, SummaryNamesTheFirstEnabledRowElseTheFirst) {
  struct Case {
    std::vector<PackCameraRow> rows;
    std::optional<CloudCameraSummary> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{row("a", false, "A", "rtsp")}, CloudCameraSummary{"A", "rtsp", 1}},
      {{row("a", false, "A"), row("b", true, "B", "lavfi"), row("c", true, "C")},
       CloudCameraSummary{"B", "lavfi", 3}},
      {{row("a", false, "A"), row("b", false, "B")}, CloudCameraSummary{"A", "uvc", 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_pack_cameras(c.rows), c.want);
}

TEST(CameraBackfill, CandidateIsTheOneEnabledRowWhileNoCameraIsSet) {
  auto section = [](std::optional<std::string> id) {
    base::CratescopeSection s;
    s.camera_id = std::move(id);
    return s;
  };
  PackCameraRow with_ref = row("b", true, "B", "rtsp");
  with_ref.source_ref = "10.0.0.9/live";
  struct Case {
    base::CratescopeSection section;
    std::vector<PackCameraRow> rows;
    std::optional<BackfillCamera> want;
  };
  const std::vector<Case> cases = {
      {section(std::nullopt), {}, std::nullopt},
      {section(std::nullopt), {row("a", true)}, BackfillCamera{"a", "uvc", ""}},
      {section(" \t"), {row("a", false), with_ref}, BackfillCamera{"b", "rtsp", "10.0.0.9/live"}},
      {section(""), {row("a", true), row("b", true)}, std::nullopt},
      {section(std::nullopt), {row("a", false)}, std::nullopt},
      {section("cam-1"), {row("a", true)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(backfill_candidate(c.section, c.rows), c.want);
}

TEST(CameraBackfill, OnlyAnInputTheRecorderKnowsIsTaken) {
  struct Case {
    const char* type;
    const char* ref;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"uvc", "Integrated Camera", false},
      {"lavfi", "", false},
      {"rtsp", "10.0.0.9:554/live", false},
      {"rtsp", "rtsp://10.0.0.9/live", false},
      {"rtsp", " RTSPS://10.0.0.9/live", false},
      {"rtsp", "", false},
      {"rtsp", "file:///etc/passwd", true},
      {"rtsp", "http://10.0.0.9/live", true},
      {"rtsp", "concat://a|b", true},
      {"v4l2", "/dev/video0", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backfill_refusal({"p", c.type, c.ref}).has_value(), c.refused) << c.type << c.ref;
  }
}

class Backfill : public ::testing::Test {
 protected:
  Backfill() { set_config(test::bound_config(fake_.base_url())); }

  void set_config(const base::HubConfig& c) {
    *store_.write_blocking() = c;
    EXPECT_TRUE(base::save_hub_config(c));
  }
  base::HubConfig live() { return *store_.read_blocking(); }
  base::HubConfig on_disk() { return *base::load_existing_hub_config(); }
  std::optional<CloudCameraSummary> summary() {
    return *runtime_.block_on(cratescope_->cloud_camera.read());
  }
  // Rows of this hub, oldest first, plus one of another hub.
  void put_cameras(const json& rows) {
    test::put_hub_rows(fake_, "pack_cameras", rows);
    fake_.put_rows(
        "pack_cameras",
        json::array({{{"id", "other"}, {"hub_id", "hub-1"}, {"enabled", true}, {"name", "X"}}}));
  }
  BackfillEnv env() {
    const std::string pem = fake_.ca_pem();
    BackfillEnv e{store_, cratescope_, runtime_.blocking_pool(), &clock_};
    e.http = [pem] { return platform::http::Client::create_trusting_only(pem); };
    return e;
  }
  void run() { runtime_.block_on(backfill_camera_once(env())); }
  void run(BackfillEnv e) { runtime_.block_on(backfill_camera_once(std::move(e))); }

  testing::TempHome home_;
  FakeCloud fake_;
  rt::Runtime runtime_{2, 2};
  rt::ManualClock clock_;
  base::ConfigStore store_{base::HubConfig{}, runtime_.blocking_pool()};
  std::shared_ptr<recording::CratescopeState> cratescope_ = recording::new_cratescope_state();
  testing::LogCapture log_{"cloud"};
};

TEST_F(Backfill, PullsThisHubsCamerasWithTheQueryValueEncoded) {
  base::HubConfig c = live();
  c.cloud.hub_row_id = "hub 9&x=1";
  set_config(c);
  fake_.create_table("pack_cameras");
  run();
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/rest/v1/pack_cameras?hub_id=eq.hub%209%26x%3D1"
            "&select=id,name,source_type,source_ref,enabled&order=created_at.asc");
}

TEST_F(Backfill, NoRowsClearTheSummaryAndLeaveTheConfiguration) {
  runtime_.block_on(cratescope_->cloud_camera.write())
      ->emplace(CloudCameraSummary{"old", "uvc", 1});
  fake_.create_table("pack_cameras");
  const base::HubConfig before = live();
  run();
  EXPECT_EQ(summary(), std::nullopt);
  EXPECT_EQ(live(), before);
  EXPECT_EQ(on_disk().cratescope, before.cratescope);
}

TEST_F(Backfill, TwoEnabledRowsAreSummarisedButNotTaken) {
  put_cameras(json::parse(R"([{"id":"a","name":"Old","enabled":false},
    {"id":"b","name":"Older enabled","enabled":true},{"id":"c","name":"New","enabled":true}])"));
  run();
  EXPECT_EQ(summary(), (CloudCameraSummary{"Older enabled", "uvc", 3}));
  EXPECT_EQ(live().cratescope.camera_id, std::nullopt);
  EXPECT_EQ(on_disk().cratescope.camera_id, std::nullopt);
}

TEST_F(Backfill, TheOneEnabledOfThreeFillsFileAndLiveAndLeavesRecordingAsItWas) {
  base::HubConfig c = live();
  c.cratescope.enabled = true;
  c.cratescope.camera_id = "   ";
  c.cratescope.device = "old";
  set_config(c);
  put_cameras(json::parse(R"([{"id":"a","name":"A","enabled":false},
    {"id":" ","name":"Blank","enabled":true},
    {"id":" p-2 ","name":"Pack","source_type":"rtsp","source_ref":"10.0.0.9/live","enabled":true},
    {"id":"z","name":"Z","enabled":"true"}])"));
  run();
  EXPECT_EQ(summary(), (CloudCameraSummary{"Pack", "rtsp", 3}));
  for (const base::HubConfig& got : {live(), on_disk()}) {
    EXPECT_EQ(got.cratescope.camera_id, "p-2");
    EXPECT_EQ(got.cratescope.source_type, "rtsp");
    EXPECT_EQ(got.cratescope.device, "10.0.0.9/live");
    EXPECT_TRUE(got.cratescope.enabled);
  }
  EXPECT_EQ(log_.count("cratescope: 已按云端登记回填本机相机（录像开关仍关，等本机亲手打开）"), 1u);
  // Later cycles only refresh the summary.
  fake_.clear_requests();
  run();
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(log_.count("已按云端登记回填"), 1u);
}

TEST_F(Backfill, ARowWithoutTypeOrAddressFillsTheDefaults) {
  base::HubConfig c = live();
  c.cratescope.source_type = "rtsp";
  c.cratescope.device = "old";
  set_config(c);
  put_cameras(json::parse(R"([{"id":"only","enabled":true}])"));
  run();
  EXPECT_EQ(live().cratescope.source_type, "uvc");
  EXPECT_EQ(live().cratescope.device, "");
  EXPECT_EQ(on_disk().cratescope.camera_id, "only");
}

TEST_F(Backfill, AnAddressTheRecorderMustNotOpenIsNotTaken) {
  put_cameras(json::parse(
      R"([{"id":"p","source_type":"rtsp","source_ref":"file:///etc/passwd","enabled":true}])"));
  run();
  EXPECT_EQ(live().cratescope.camera_id, std::nullopt);
  EXPECT_EQ(on_disk().cratescope.camera_id, std::nullopt);
  ASSERT_EQ(log_.count("cratescope 云端登记的相机 p 未回填"), 1u);
  EXPECT_EQ(log_.count("/etc/passwd"), 0u);
  EXPECT_EQ(summary(), (CloudCameraSummary{"", "rtsp", 1}));
}

TEST_F(Backfill, AFailedSaveLeavesTheLiveConfigurationForTheNextCycle) {
  put_cameras(json::parse(R"([{"id":"p","enabled":true}])"));
  BackfillEnv e = env();
  e.disk.save = [](const base::HubConfig&) -> std::expected<void, std::string> {
    return std::unexpected("写入配置失败: disk full");
  };
  run(e);
  EXPECT_EQ(live().cratescope.camera_id, std::nullopt);
  EXPECT_EQ(log_.count("cratescope 相机回填落盘失败（下轮重试）: 写入配置失败: disk full"), 1u);
  run();
  EXPECT_EQ(live().cratescope.camera_id, "p");
  EXPECT_EQ(on_disk().cratescope.camera_id, "p");
}

TEST_F(Backfill, AFailedRereadIsLoggedAndChangesNothing) {
  put_cameras(json::parse(R"([{"id":"p","enabled":true}])"));
  BackfillEnv e = env();
  e.disk.load = []() -> std::expected<std::optional<base::HubConfig>, std::string> {
    return std::unexpected("读取配置失败: bad");
  };
  run(e);
  EXPECT_EQ(live().cratescope.camera_id, std::nullopt);
  EXPECT_EQ(log_.count("cratescope 相机回填重读磁盘配置失败（下轮重试）: 读取配置失败: bad"), 1u);
}

TEST_F(Backfill, ACameraSetOnDiskMeanwhileIsKept) {
  put_cameras(json::parse(R"([{"id":"p","enabled":true}])"));
  base::HubConfig c = live();
  c.cratescope.camera_id = "mine";
  ASSERT_TRUE(base::save_hub_config(c));  // the file only
  run();
  EXPECT_EQ(on_disk().cratescope.camera_id, "mine");
  EXPECT_EQ(live().cratescope.camera_id, std::nullopt);
}

TEST_F(Backfill, AFileThatVanishedGetsTheLiveConfigurationWithTheCamera) {
  put_cameras(json::parse(R"([{"id":"p","enabled":true}])"));
  base::HubConfig c = live();
  c.printers.push_back(base::PrinterEntry{});
  c.printers.back().name = "Label";
  *store_.write_blocking() = c;
  std::filesystem::remove(base::config_file_path());
  run();
  ASSERT_TRUE(std::filesystem::exists(base::config_file_path()));
  EXPECT_EQ(on_disk().cratescope.camera_id, "p");
  EXPECT_EQ(on_disk().printers.size(), 1u);
  EXPECT_EQ(live().cratescope.camera_id, "p");
}

// A settings save that comes while the file is being re-read and written survives on disk.
TEST_F(Backfill, ASettingsSaveDuringTheWriteBackSurvives) {
  put_cameras(json::parse(R"([{"id":"p","enabled":true}])"));
  BackfillEnv e = env();
  std::promise<void> saved;
  std::future<void> saved_done = saved.get_future();
  std::thread saver;
  e.disk.load = [&]() -> std::expected<std::optional<base::HubConfig>, std::string> {
    auto read = config_toml_disk().load();
    saver = std::thread([&] {
      auto g = store_.write_blocking();
      g->printers.push_back(base::PrinterEntry{});
      g->printers.back().name = "Saved meanwhile";
      EXPECT_TRUE(base::save_hub_config(*g));
      saved.set_value();
    });
    // Give a save that is not held off the time to land before the write-back's own save.
    saved_done.wait_for(std::chrono::milliseconds(300));
    return read;
  };
  run(e);
  saver.join();
  const base::HubConfig disk = on_disk();
  ASSERT_EQ(disk.printers.size(), 1u);
  EXPECT_EQ(disk.printers[0].name, "Saved meanwhile");
  EXPECT_EQ(disk.cratescope.camera_id, "p");
  EXPECT_EQ(live().cratescope, disk.cratescope);
  EXPECT_EQ(live().printers, disk.printers);
}

// A cycle stopped while its save is being written: the lock stays held until the file is
// written, so the next writer finds the camera on disk and in memory.
TEST_F(Backfill, AStopDuringTheSaveKeepsTheLockUntilTheFileIsWritten) {
  put_cameras(json::parse(R"([{"id":"p","enabled":true}])"));
  BackfillEnv e = env();
  std::promise<void> entered, gate;
  std::shared_future<void> open = gate.get_future().share();
  e.disk.save = [&entered, open](const base::HubConfig& c) {
    entered.set_value();
    open.wait();
    return config_toml_disk().save(c);
  };
  rt::Task task = rt::spawn(runtime_.executor(), backfill_camera_once(e));
  ASSERT_EQ(entered.get_future().wait_for(testing::kHangLimit), std::future_status::ready);
  task.abort();
  ASSERT_TRUE(testing::wait_until([&] { return task.is_finished(); }));

  auto seen = boost::asio::co_spawn(
      runtime_.executor(),
      [](base::ConfigStore& s) -> boost::asio::awaitable<std::optional<std::string>> {
        auto guard = co_await s.write();
        auto disk = base::load_existing_hub_config();
        co_return disk ? disk->cratescope.camera_id : std::optional<std::string>("(unreadable)");
      }(store_),
      boost::asio::use_future);
  EXPECT_EQ(seen.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(seen.wait_for(testing::kHangLimit), std::future_status::ready);
  EXPECT_EQ(seen.get(), "p");
  EXPECT_EQ(live().cratescope.camera_id, "p");
}

TEST_F(Backfill, AFailedPullKeepsTheSummary) {
  runtime_.block_on(cratescope_->cloud_camera.write())
      ->emplace(CloudCameraSummary{"old", "uvc", 1});
  run();  // no pack_cameras table: 404
  EXPECT_EQ(summary(), (CloudCameraSummary{"old", "uvc", 1}));
  const auto lines = log_.lines_with("cratescope 云端相机拉取失败（下轮重试）: Supabase 404");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Backfill, NoBindingOrNoHubRowSendsNothing) {
  fake_.create_table("pack_cameras");
  base::HubConfig c = live();
  c.cloud.hub_row_id = "";
  set_config(c);
  run();
  c.cloud.hub_row_id.reset();
  set_config(c);
  run();
  c.cloud.hub_row_id = "hub-9";
  c.cloud.enabled = false;
  set_config(c);
  run();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Backfill, TheLoopWaitsThirtySecondsBeforeEachCycle) {
  fake_.create_table("pack_cameras");
  rt::Task task = rt::spawn(runtime_.executor(), run_camera_backfill_loop(env()));
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(29));
  EXPECT_TRUE(fake_.requests().empty());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(fake_.wait_for_requests(1));
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(fake_.requests().size(), 1u);
  task.abort();
}

// The pull answers once in every wrong shape; each costs that cycle at most, and the next
// cycle pulls again.
TEST_F(Backfill, TheLoopRunsOnAfterEveryWrongShape) {
  testing::TaskFailures failures;
  put_cameras(json::parse(R"([{"id":"p","enabled":false}])"));
  const std::string prefix = "/rest/v1/pack_cameras?";
  auto pulls = [&] {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.target.starts_with(prefix);
    return n;
  };
  auto cycle_on = [&] {
    const std::size_t before = pulls();
    clock_.advance(std::chrono::seconds(30));
    return testing::wait_until([&] { return pulls() > before && clock_.sleepers() == 1; });
  };
  rt::Task task = rt::spawn(runtime_.executor(), run_camera_backfill_loop(env()));
  ASSERT_TRUE(testing::wait_until([&] { return clock_.sleepers() == 1; }));
  for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
    SCOPED_TRACE(shape.name);
    fake_.script(
        {.method = "GET", .target_prefix = prefix, .body = shape.body, .headers = shape.headers});
    ASSERT_TRUE(cycle_on()) << "the reader was not reached";
    ASSERT_TRUE(cycle_on()) << "no cycle after the wrong shape";
    EXPECT_EQ(summary(), (CloudCameraSummary{"", "uvc", 1}));
  }
  EXPECT_EQ(log_.count("本轮异常结束"), 0u) << log_.text();
  EXPECT_FALSE(task.is_finished());
  task.abort();
  EXPECT_TRUE(testing::wait_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(failures.seen().empty());
}

}  // namespace
}  // namespace hub::vision
