/*
 * Sends credential actions with overlong fields through a running request harness and checks that
 * each is refused before it has any effect. Every case must come back as BAD_REQUEST with the
 * limit in its message and leave little in the log. After the last case the config must hold no
 * camera or secret, in memory or on disk.
 */
#include "core/recording/cratescope_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/config_file.hpp"
#include "testing/log_capture.hpp"
#include "testing/request_harness.hpp"

namespace hub::recording {
namespace {

using nlohmann::json;
using testing::RequestHarness;

// The credential actions store the camera id, user name and password in config.toml and name
// the camera in hub.log: a page's overlong text is refused before either.
TEST(CratescopeCredential, OverlongTextsAreRefusedAndNothingIsStoredOrLogged) {
  RequestHarness hub;
  register_cratescope_actions(
      hub.table(), {hub.config(), new_cratescope_state(), std::make_shared<RecorderEnv>()});
  hub.start();
  // 1,048,576 characters: echoed even once, it would break the log limit of 1000 bytes below.
  const std::string huge_id(1 << 20, 'c');
  struct Case {
    const char* action;
    json params;
    const char* message;
  };
  // The shorter texts are one past their limits, 257 against 256 and 4097 against 4096, so an
  // off-by-one check shows.
  const Case cases[] = {
      {"cratescope.set_rtsp_secret",
       {{"camera_id", huge_id}, {"password", "pw"}},
       "camera_id 过长：最多 256 个字符"},
      {"cratescope.clear_rtsp_secret", {{"camera_id", huge_id}}, "camera_id 过长：最多 256 个字符"},
      {"cratescope.set_rtsp_secret",
       {{"camera_id", "cam-1"}, {"username", std::string(257, 'u')}, {"password", "pw"}},
       "username 过长：最多 256 个字符"},
      {"cratescope.set_rtsp_secret",
       {{"camera_id", "cam-1"}, {"password", std::string(4097, 'p')}},
       "password 过长：最多 4096 个字符"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the size limit applies to one call at a time.
    hub::testing::LogCapture log({"ws", "cratescope", "recording"});
    const ws::Response r = hub.call_action(c.action, c.params);
    EXPECT_EQ(RequestHarness::error_code_of(r), "BAD_REQUEST") << c.action;
    EXPECT_EQ(RequestHarness::message_of(r), c.message) << c.action;
    EXPECT_LT(log.text().size(), 1000u) << c.action;
  }
  const auto cfg = hub.config().read_blocking();
  EXPECT_FALSE(cfg->cratescope.camera_id);
  EXPECT_TRUE(cfg->cratescope_rtsp_secrets.empty());
  EXPECT_FALSE(std::filesystem::exists(base::config_file_path()));
}

}  // namespace
}  // namespace hub::recording
