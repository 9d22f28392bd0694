/*
 * Sends the recording settings, state, folder and camera credential commands through the bridge
 * and compares the reply, the live config and the config file on disk. Free space comes from a
 * table the tests fill in, while segments, the config file and the folder opener script are real
 * files under the fixture's home. Several tests edit the live config directly to set the scene,
 * which leaves the file as it was until a command saves. User-facing error texts are compared
 * literally, so rewording one means changing it here too.
 */
#include "app/commands/recording_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/commands/test/bridge_fixture.hpp"
#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/platform/fs.hpp"
#include "core/recording/storage_report.hpp"
#include "testing/file_size_limit.hpp"

namespace hub::commands::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct RecordingCommands : BridgeFixture {
  RecordingCommands() {
    services.cratescope = recording::new_cratescope_state();
    // The path is noted before the lookup, so asked also holds the paths that got no answer. A
    // path missing from free_by_path yields nullopt, which stands for a volume whose free space
    // can't be told.
    services.free_space = [this](const fs::path& p) -> std::optional<std::uint64_t> {
      asked.push_back(p);
      if (auto it = free_by_path.find(p); it != free_by_path.end()) return it->second;
      return std::nullopt;
    };
  }
  std::map<fs::path, std::uint64_t> free_by_path;
  // Kept in the order of the queries, so front() is the first path the state command tried.
  std::vector<fs::path> asked;

  // Copies the live section into cached while the read guard exists, then hands out a reference to
  // the copy. The next call overwrites it, so a reference kept from an earlier call shows the
  // newer values.
  base::CratescopeSection& section() { return cached = config.read_blocking()->cratescope; }
  base::CratescopeSection cached;
  // The default ring and cap are both in range, so a caller that leaves them out tests the type
  // and device checks alone.
  PageReply save(bool enabled, const std::string& type, const std::string& device,
                 std::int64_t ring = 72, std::uint64_t cap = 100) {
    return call("cmd_save_cratescope_settings", json({{"enabled", enabled},
                                                      {"sourceType", type},
                                                      {"device", device},
                                                      {"ringHours", ring},
                                                      {"diskCapGb", cap}})
                                                    .dump());
  }
  // A failed command is recorded as a test failure and gives a null JSON value, so the error is
  // reported here with its text and not as an odd mismatch in the caller.
  json state() {
    auto r = call("cmd_get_cratescope_state");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // Changes the live config without saving; the commands read the folder from there.
  void use_dir(const fs::path& dir) { config.write_blocking()->cratescope.segments_dir = dir; }
  static void write_segment(const fs::path& dir, const std::string& name, std::size_t bytes,
                            fs::file_time_type when) {
    // The stream is a temporary, so the file is closed at the end of this statement. The time has
    // to be set after that, since a later flush would move it back to the present.
    std::ofstream(dir / name, std::ios::binary) << std::string(bytes, 'x');
    fs::last_write_time(dir / name, when);
  }
};

TEST_F(RecordingCommands, SettingsAreCheckedInOrderAndStoredNormalised) {
  struct Case {
    std::int64_t ring;
    std::uint64_t cap;
    std::string type, device, error;  // error empty: accepted
  };
  const std::string ring_text = "保留时长要在 1 小时到 1 年之间";
  const std::string cap_text = "容量上限要在 1 GB 到 1048576 GB 之间";
  const std::string scheme_text = "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头";
  const std::string account_text =
      "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库";
  const std::string type_text = "相机类型不支持：请选择本机摄像头或网络摄像头";
  const Case cases[] = {
      {0, 100, "uvc", "", ring_text},
      {-5, 100, "uvc", "", ring_text},
      {8761, 0, "uvc", "", ring_text},
      {1, 0, "uvc", "", cap_text},
      {1, 1048577, "uvc", "", cap_text},
      {8760, 1048576, "uvc", "", ""},
      {1, 1, " UVC ", "", ""},
      {72, 100, "rtsp", "http://cam/live", scheme_text},
      {72, 100, "rtsp", "rtsp://admin:pw@cam/live", account_text},
      {72, 100, "rtsp", "rtsp://cam/path@x", ""},
      {72, 100, "rtsp", "rtsp://", ""},
      {72, 100, "", "rtsp://cam", type_text},
      {72, 100, "usb", "rtsp://cam", type_text},
      {72, 100, "onvif", "rtsp://cam", type_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.device + " " + std::to_string(c.ring));
    auto r = save(true, c.type, c.device, c.ring, c.cap);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(c.error));
    }
  }
  // Type and device are treated differently: both are trimmed, but only the type is lowercased.
  // The device keeps its case because the path of an address can depend on it, and the scheme
  // check still accepts RTSP in capitals.
  ASSERT_TRUE(save(true, "  RTSP ", "  RTSP://Cam.Local/Live  ", 48, 7));
  EXPECT_EQ(section().source_type, "rtsp");
  EXPECT_EQ(section().device, "RTSP://Cam.Local/Live");
  EXPECT_EQ(section().ring_hours, 48);
  EXPECT_EQ(section().disk_cap_gb, 7u);
  // Reads the file back, which shows that the normalised values were saved and not just held in
  // memory.
  EXPECT_EQ(base::load_hub_config()->cratescope, section());

  // The config does not fit under this limit, so the write fails after the live section has
  // already changed. The caller gets an error, yet enabled is false from then on, and memory and
  // file disagree until a later save succeeds.
  hub::testing::FileSizeLimit no_room(16);
  auto failed = save(false, "uvc", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入配置失败: ")) << failed.error();
  EXPECT_FALSE(section().enabled) << "the new settings stay live";
}

// Without samples the rate is an estimate: 1280 x 720 x 30 x 0.07 is 1,935,360 bits a second, or
// 870,912,000 bytes an hour. The 72 hours asked for then need about 62.7 GB. That fits in 500 GB
// and in 100 GB but not in 30 GB, which is the one row marked unreachable.
TEST_F(RecordingCommands, StorageExamplesWithAFakeFreeSpace) {
  const fs::path dir = home.root() / "segments";
  fs::create_directories(dir);
  use_dir(dir);
  struct Case {
    std::optional<std::uint64_t> free;
    json recommended;
    bool low_space;
    bool unreachable;
  };
  const Case cases[] = {
      {500'000'000'000, 72, false, false},
      {100'000'000'000, 24, false, false},
      {30'000'000'000, 24, true, true},
      {std::nullopt, nullptr, false, false},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so the last one finds no entry and the query returns nullopt.
    free_by_path.clear();
    if (c.free) free_by_path[dir] = *c.free;
    const json storage = state()["storage"];
    SCOPED_TRACE(storage.dump());
    EXPECT_EQ(storage["recommendedRingHours"], c.recommended);
    EXPECT_EQ(storage["lowSpace"], c.low_space);
    EXPECT_EQ(storage["retentionUnreachable"], c.unreachable);
    // The folder holds no segments, so the hourly rate has to come from the estimate.
    EXPECT_EQ(storage["measured"], false);
    EXPECT_DOUBLE_EQ(storage["bytesPerHour"].get<double>(), 1280.0 * 720 * 30 * 0.07 / 8 * 3600);
    // Unknown free space is reported as null and not as 0, which would read as a full disk. The
    // warnings stay off in that case too.
    EXPECT_EQ(storage["freeBytes"], c.free ? json(*c.free) : json(nullptr));
    // Days by space need the free bytes and are null without them; days by cap need only the rate
    // and the cap, so they are a number in every row.
    EXPECT_EQ(storage["estDaysBySpace"].is_null(), !c.free);
    EXPECT_TRUE(storage["estDaysByCap"].is_number());
    EXPECT_EQ(storage["dir"], dir.string());
    // This test saves no settings, so 72 and 100 are the values the config starts with.
    EXPECT_EQ(storage["ringHours"], 72);
    EXPECT_EQ(storage["diskCapGb"], 100);
  }
}

TEST_F(RecordingCommands, SamplesAreRecentLargeSegmentsOfTheListing) {
  const fs::path dir = home.root() / "segments";
  fs::create_directories(dir);
  // One base time for every file, so the ages differ by exactly the offsets below and the order
  // does not depend on how fast the files are written.
  const auto now = fs::file_time_type::clock::now();
  write_segment(dir, "seg-20250101T000000.mp4", 70000, now - 10min);
  write_segment(dir, "seg-20250101T000100.mp4", 80000, now - 5min);
  // The next three files are the newest in the folder, yet none may show up in the list: the first
  // is too small, the second lacks the seg- prefix and the third is not an mp4.
  write_segment(dir, "seg-small.mp4", 100, now);
  write_segment(dir, "other.mp4", 90000, now);
  write_segment(dir, "seg-x.mkv", 90000, now);
  EXPECT_EQ(recording::recent_segment_sizes(dir), (std::vector<std::uint64_t>{80000, 70000}));
  use_dir(dir);
  EXPECT_EQ(state()["storage"]["measured"], false) << "two samples are not enough";
  write_segment(dir, "seg-20250101T000200.mp4", 90000, now - 1min);
  const json storage = state()["storage"];
  EXPECT_EQ(storage["measured"], true);
  // Each sample counts as 60 seconds of video, whatever the gap between file times. The three add
  // up to 70000 + 80000 + 90000 = 240000 bytes in 180 seconds, which makes 4,800,000 bytes an
  // hour.
  EXPECT_DOUBLE_EQ(storage["bytesPerHour"].get<double>(), 240000.0 * 3600 / (3 * 60));
  // Adds 25 files older than the first three, each a minute older and a byte larger than the one
  // before. The size thus tells which file an entry came from.
  for (int i = 0; i < 25; ++i) {
    write_segment(dir, "seg-" + std::to_string(i) + ".mp4", 65536 + i,
                  now - 1h - std::chrono::minutes(i));
  }
  const auto sizes = recording::recent_segment_sizes(dir);
  // The list stops at 20 entries, newest first: the three recent files and then i = 0 to 16, so
  // the last size is 65536 + 16. The file for i = 0 is among them, so a size of exactly 65536
  // still counts as a sample.
  ASSERT_EQ(sizes.size(), 20u);
  EXPECT_EQ(sizes.front(), 90000u);
  EXPECT_EQ(sizes.back(), 65536u + 16);
  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(recording::recent_segment_sizes(dir / "missing").empty());
}

TEST_F(RecordingCommands, FreeSpaceComesFromTheNearestExistingParent) {
  // Neither not nor yet exists, so the search has to climb two levels to reach the home folder.
  const fs::path dir = home.root() / "not" / "yet";
  use_dir(dir);
  free_by_path[home.root()] = 1234;
  EXPECT_EQ(state()["storage"]["freeBytes"], 1234);
  EXPECT_FALSE(fs::exists(dir)) << "the state does not create the folder";
  EXPECT_EQ(asked.front(), home.root()) << "paths that do not exist are not asked";
  // The real query answers for a folder that exists and has no value for one that doesn't, which
  // is why the state command must climb to an existing parent first.
  EXPECT_TRUE(platform::volume_free_bytes(home.root()).has_value());
  EXPECT_FALSE(platform::volume_free_bytes(dir).has_value());
}

TEST_F(RecordingCommands, StateShowsLinkSecretStatusAndCloudSummary) {
  json s = state();
  EXPECT_EQ(s["cameraLinked"], false);
  EXPECT_EQ(s["hasRtspSecret"], false);
  EXPECT_EQ(s["cloudCamera"], nullptr);
  EXPECT_EQ(s["discoveredDevices"], json::array());
  EXPECT_EQ(s["status"], json({{"state", "stopped"},
                               {"recording", false},
                               {"detail", "打包录像未启用"},
                               {"lastSegmentAt", nullptr},
                               {"diskUsedBytes", 0},
                               {"diskCapBytes", 0}}));
  {
    // The braces release the write guard before state() needs the config again. A blank camera id
    // counts as not linked, but the secret stored under that same blank id is still found, so the
    // two flags are independent.
    auto c = config.write_blocking();
    c->cratescope.camera_id = "  ";
    base::set_cratescope_rtsp_secret(*c, "  ", "u", base::Secret("p"));
  }
  s = state();
  EXPECT_EQ(s["cameraLinked"], false);
  EXPECT_EQ(s["hasRtspSecret"], true);
  {
    // Only the state and the time are set here; the recording flag in the reply is derived from
    // the state.
    auto st = runtime.block_on(services.cratescope->status.write());
    st->state = recording::RecorderState::Recording;
    // 1714551330 seconds is 2024-05-01 08:15:30 UTC. The extra 250 milliseconds show that the
    // reply keeps three decimals and writes the offset as +00:00.
    st->last_segment_at = std::chrono::system_clock::time_point(std::chrono::seconds(1714551330)) +
                          std::chrono::milliseconds(250);
  }
  runtime.block_on(services.cratescope->cloud_camera.write())
      ->emplace(recording::CloudCameraSummary{"Pack 1", "rtsp", 2});
  s = state();
  EXPECT_EQ(s["status"]["recording"], true);
  EXPECT_EQ(s["status"]["lastSegmentAt"], "2024-05-01T08:15:30.250+00:00");
  EXPECT_EQ(s["cloudCamera"], json({{"name", "Pack 1"}, {"sourceType", "rtsp"}, {"total", 2}}));
}

TEST_F(RecordingCommands, FolderIsCreatedAndGivenToTheOpenerAsOneAbsolutePath) {
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path seen = home.root() / "opener-args";
  {
    // The script prints one argument per line, so a path split at a space would show up as two
    // lines. It writes to a .part file and renames it, so a reader that sees the final name also
    // sees the complete text. The braces close the stream before the script is run.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << seen.string()
           << ".part\nmv " << seen.string() << ".part " << seen.string() << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The fake comes first in the search path; the system folders stay in it because the script
  // needs mv.
  home.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  services.folder_opener = "xdg-open";
  // The opener may still be running when the command replies, so this waits up to 500 x 10 ms = 5
  // s. Removing the file afterwards makes the next call wait for a new one and not read the old
  // answer.
  const auto read_seen = [&] {
    for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
    auto text = platform::read_file(seen);
    fs::remove(seen);
    return text.value_or("");
  };

  ASSERT_TRUE(call("cmd_open_cratescope_folder"));
  // With no folder configured, the command falls back to cratescope in the data folder and creates
  // it.
  const fs::path fresh = base::hub_data_dir() / "cratescope";
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(read_seen(), fresh.string() + "\n");

  const fs::path old_cwd = fs::current_path();
  fs::current_path(home.root());
  // A relative name with a leading dash and a space: passed on as it stands, it could be taken for
  // options or split. The opener must get it as a single absolute path, resolved against the
  // working directory.
  use_dir("-n --help");
  auto r = call("cmd_open_cratescope_folder");
  // Restored before the assertion, because a failing ASSERT leaves the test at once and would
  // leave later tests in the wrong directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_seen(), (home.root() / "-n --help").string() + "\n");

  std::ofstream(home.root() / "file") << "x";
  // A regular file stands where a parent folder is needed, so creating the folder fails.
  use_dir(home.root() / "file" / "sub");
  EXPECT_TRUE(call("cmd_open_cratescope_folder").error().starts_with("录像文件夹建不出来："));
  // This folder can be created, so the error that follows comes from the opener, which the new
  // PATH no longer finds.
  use_dir(home.root() / "ok");
  home.env().set("PATH", (home.root() / "empty").string());
  EXPECT_TRUE(call("cmd_open_cratescope_folder").error().starts_with("打开文件夹失败："));
}

TEST_F(RecordingCommands, RecordingCredentialNeedsAPasswordThenACamera) {
  EXPECT_EQ(call("cmd_set_cratescope_rtsp_secret", R"({"username":"u","password":""})").error(),
            "还没有填写摄像头密码，凭证未保存");
  // Now the password is present and the blank id is the only obstacle, so the answer moves on to
  // the missing camera.
  config.write_blocking()->cratescope.camera_id = " ";
  EXPECT_EQ(call("cmd_set_cratescope_rtsp_secret", R"({"username":"u","password":"p"})").error(),
            "这台电脑还没有对齐云端登记的相机：请先在 WMS 打包台把相机登记到这台电脑，稍等片刻再回"
            "来填凭证");
  EXPECT_EQ(call("cmd_clear_cratescope_rtsp_secret").error(),
            "这台电脑还没有对齐云端登记的相机，没有可清除的凭证");
  EXPECT_TRUE(config.read_blocking()->cratescope_rtsp_secrets.empty());

  config.write_blocking()->cratescope.camera_id = "cam-1";
  // The second call replaces the first for the same camera, leaving one entry. The username is
  // trimmed; the password is kept with its spaces, since they may be part of it.
  ASSERT_TRUE(call("cmd_set_cratescope_rtsp_secret", R"({"username":" a ","password":"first"})"));
  ASSERT_TRUE(call("cmd_set_cratescope_rtsp_secret",
                   R"({"username":" admin ","password":"  s3cr3t-pw "})"));
  {
    const auto live = config.read_blocking()->cratescope_rtsp_secrets;
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].username, "admin");
    EXPECT_EQ(live[0].password.reveal(), "  s3cr3t-pw ");
  }
  const json s = state();
  EXPECT_EQ(s["hasRtspSecret"], true);
  EXPECT_EQ(s.dump().find("s3cr3t"), std::string::npos);
  const std::string file = platform::read_file(base::config_file_path()).value_or("");
  // The camera id is readable in the file, which shows that the entry was written and that the
  // missing password is not just a missing entry.
  EXPECT_NE(file.find("cam-1"), std::string::npos);
  EXPECT_EQ(file.find("s3cr3t"), std::string::npos) << "the password is stored sealed";
  EXPECT_EQ(base::load_hub_config()->cratescope_rtsp_secrets[0].password.reveal(), "  s3cr3t-pw ");

  ASSERT_TRUE(call("cmd_clear_cratescope_rtsp_secret"));
  EXPECT_TRUE(config.read_blocking()->cratescope_rtsp_secrets.empty());
  // With the file gone and no secret left, the clear has nothing to change, so a file that appears
  // again can only come from an unconditional save.
  fs::remove(base::config_file_path());
  ASSERT_TRUE(call("cmd_clear_cratescope_rtsp_secret"));
  EXPECT_TRUE(fs::exists(base::config_file_path())) << "saved although nothing was there";
}

TEST_F(RecordingCommands, VisionCredentialsAreKeyedByTheTrimmedSourceId) {
  EXPECT_EQ(call("cmd_set_vision_rtsp_secret", R"({"sourceId":" ","username":"u","password":"p"})")
                .error(),
            "还没有指定要录入凭证的相机，凭证未保存");
  EXPECT_EQ(call("cmd_set_vision_rtsp_secret", R"({"sourceId":"v1","username":"u","password":""})")
                .error(),
            "还没有填写摄像头密码，凭证未保存");
  EXPECT_EQ(call("cmd_clear_vision_rtsp_secret", R"({"sourceId":"  "})").error(),
            "还没有指定要清除凭证的相机");
  // Only an empty password is refused: a single space is accepted and stored as it is, and the
  // username may be empty.
  ASSERT_TRUE(
      call("cmd_set_vision_rtsp_secret", R"({"sourceId":" v1 ","username":"","password":" "})"));
  {
    const auto live = config.read_blocking()->vision_rtsp_secrets;
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].camera_id, "v1");
    EXPECT_EQ(live[0].username, "");
    EXPECT_EQ(live[0].password.reveal(), " ");
  }
  // The id is trimmed on clearing as well, so v1 with a trailing space finds the entry stored as
  // v1.
  ASSERT_TRUE(call("cmd_clear_vision_rtsp_secret", R"({"sourceId":"v1 "})"));
  EXPECT_TRUE(config.read_blocking()->vision_rtsp_secrets.empty());
}

}  // namespace
}  // namespace hub::commands::test
