// The recorder through the real ternvale-hub: recording from config.toml with Debian's ffmpeg,
// the recording actions, and no ffmpeg left behind when the hub ends or is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/test/recorder_children.hpp"
#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "testing/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::app::test::ended;
using hub::app::test::eventually;
using hub::app::test::ffmpeg_children;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;

class HubRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    hub::base::HubConfig config;
    config.cratescope = hub::app::test::lavfi_recording(segments_, 2);
    hub_.write_config(config);
    ASSERT_TRUE(hub_.start());
    auto c = hub::testing::SimpleWsClient::connect(hub_.port, 10s);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    token_ = hub_.pair(*client_);
    ASSERT_FALSE(token_.empty());
  }

  json call(const std::string& action, const json& params = json::object()) {
    const std::string id = std::to_string(++next_id_);
    const json request = {{"id", id}, {"action", action}, {"token", token_}, {"params", params}};
    auto reply = client_->request(id, request.dump(), 20s);
    if (!reply) return {{"transport_error", reply.error()}};
    return json::parse(*reply);
  }

  RunningHub hub_;
  fs::path segments_ = hub_.home.root() / "rec";
  std::optional<hub::testing::SimpleWsClient> client_;
  std::string token_;
  int next_id_ = 0;
};

TEST_F(HubRecording, RecordsFromTheConfigurationAndAnswersTheReadActions) {
  ASSERT_TRUE(
      eventually([&] { return call("cratescope.status")["data"]["state"] == "recording"; }));
  const json status = call("cratescope.status")["data"];
  EXPECT_EQ(status["detail"], "正在录像");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["rtsp_secret_set"], false);
  EXPECT_EQ(status["inference"], (json{{"endpoint_configured", false}, {"mode", "local"}}));
  EXPECT_TRUE(status["discovered_devices"].is_array());
  EXPECT_EQ(status["disk_cap_bytes"], 100ULL << 30);
  EXPECT_TRUE(status["updated_at"].get<std::string>().ends_with("+00:00"));

  // A picture comes once two segments are finished (captures run every 10 s).
  json snap;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    snap = call("cratescope.snapshot")["data"];
    if (!snap["image_base64"].is_null()) break;
    EXPECT_EQ(snap["detail"], "暂无可用画面（录像未启动或刚启动还没生成快照）");
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(snap["image_base64"].is_string()) << snap.dump();
  EXPECT_TRUE(snap["image_base64"].get<std::string>().starts_with("/9j/"));  // FF D8 FF
  EXPECT_TRUE(snap["captured_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(call("cratescope.status")["data"]["last_segment_at"].is_null());
}

TEST_F(HubRecording, SetAndClearTheCameraCredential) {
  struct Case {
    const char* action;
    json params;
    bool ok;
    json want;  // data, or the error message
  };
  const std::string mismatch_set =
      "这台电脑当前登记的摄像头与这台对不上，凭证没有保存；请先在 Lumarok "
      "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头";
  const Case cases[] = {
      {"cratescope.set_rtsp_secret",
       {{"camera_id", "cam-1"}},
       false,
       "还没有填写摄像头密码，凭证未保存"},
      {"cratescope.set_rtsp_secret", {{"password", ""}}, false, "还没有填写摄像头密码，凭证未保存"},
      {"cratescope.set_rtsp_secret",
       {{"password", "pw"}},
       false,
       "还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头"},
      {"cratescope.clear_rtsp_secret", json::object(), false,
       "还没有指定摄像头（camera_id），无法清除凭证"},
      {"cratescope.set_rtsp_secret",
       {{"camera_id", " cam-1 "}, {"username", 7}, {"password", " Zebra-Secret-77 "}},
       true,
       {{"camera_id", "cam-1"}, {"rtsp_secret_set", true}}},
      {"cratescope.set_rtsp_secret",
       {{"camera_id", "cam-2"}, {"password", "x"}},
       false,
       mismatch_set},
      {"cratescope.clear_rtsp_secret",
       {{"camera_id", "cam-2"}},
       false,
       "这台电脑当前登记的摄像头与这台对不上，凭证没有清除；请先在 Lumarok "
       "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头"},
  };
  for (const Case& c : cases) {
    const json reply = call(c.action, c.params);
    ASSERT_EQ(reply["ok"], c.ok) << reply.dump();
    if (c.ok) {
      EXPECT_EQ(reply["data"], c.want);
    } else {
      EXPECT_EQ(reply["error"]["code"], "BAD_REQUEST");
      EXPECT_EQ(reply["error"]["message"], c.want);
    }
  }
  EXPECT_EQ(call("cratescope.status")["data"]["rtsp_secret_set"], true);
  const std::string stored = read_all(hub_.config_path);
  EXPECT_NE(stored.find("cam-1"), std::string::npos);
  EXPECT_EQ(stored.find("Zebra-Secret"), std::string::npos);  // sealed

  EXPECT_EQ(call("cratescope.clear_rtsp_secret")["data"],
            (json{{"camera_id", "cam-1"}, {"rtsp_secret_set", false}}));
  EXPECT_EQ(call("cratescope.status")["data"]["rtsp_secret_set"], false);
  ASSERT_TRUE(eventually([&] {
    return read_all(hub_.log_path).find("cratescope: 已清除网络摄像头凭证（camera cam-1）") !=
           std::string::npos;
  }));
  EXPECT_NE(read_all(hub_.log_path).find("cratescope: 已更新网络摄像头凭证（camera cam-1）"),
            std::string::npos);
  EXPECT_EQ(read_all(hub_.log_path).find("Zebra-Secret"), std::string::npos);
}

TEST_F(HubRecording, NoFfmpegOutlivesAStoppedOrKilledHub) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    if (sig == SIGKILL) {
      // A second hub on the same home.
      hub_.process.reset();
      ASSERT_TRUE(hub_.start());
    }
    const int pid = hub_.process->pid();
    std::set<int> children;
    ASSERT_TRUE(eventually([&] { return !(children = ffmpeg_children(pid)).empty(); }));
    hub_.process->signal(sig);
    ASSERT_TRUE(eventually([&] { return hub_.process->exit_status().has_value(); }));
    for (int child : children) {
      EXPECT_TRUE(eventually([&] { return ended(child); }))
          << "ffmpeg " << child << " after " << sig;
    }
  }
}

}  // namespace
