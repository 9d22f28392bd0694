// The cloud feeds of cameras through the real ternvale-hub bound to the fake cloud: a vision
// camera whose credential is in config.toml gets credential_set in its row, and the one enabled
// packing camera is written into the recording section.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "core/base/config_edit.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;

// The fake cloud demands this key and the hub's configuration carries it, so both sides must use
// the same constant.
constexpr std::string_view kAnonKey = "e2e-vision-key-5c1d";

TEST(HubVisionSync, ACredentialInConfigReachesTheCameraRowAndThePackCameraIsFilledIn) {
  if (auto why = hub::testing::ca_store_unavailable()) GTEST_SKIP() << *why;
  hub::testing::FakeCloud fake;
  fake.require_api_key(std::string(kAnonKey));
  fake.put_rows("lumaroks", json::array({{{"id", "hub-row-1"}, {"organization_id", "org-1"}}}));
  fake.create_table("devices");
  // credential_set starts as false, so the true expected at the end has to come from the hub's
  // PATCH.
  fake.put_rows("vision_cameras", json::parse(R"([{"id":"vcam-1","hub_id":"hub-row-1",
    "organization_id":"org-1","status":"registered","credential_set":false,
    "source_ref":"rtsp://10.0.0.5/a","created_at":"2025-01-01T00:00:00Z"}])"));
  fake.put_rows("pack_cameras", json::parse(R"([{"id":"pc-1","hub_id":"hub-row-1",
    "name":"Pack 1","source_type":"lavfi","enabled":true,"created_at":"2025-01-01T00:00:00Z"}])"));

  RunningHub hub;
  hub::base::HubConfig config;
  config.hub.token_hash = std::string(64, 'a');
  config.cloud.enabled = true;
  config.cloud.supabase_url = fake.base_url();
  config.cloud.supabase_anon_key = hub::base::Secret(std::string(kAnonKey));
  config.cloud.organization_id = "org-1";
  config.cloud.hub_row_id = "hub-row-1";
  // The credential is filed under the id of the row above, vcam-1, which ties the two together. It
  // must be set before write_config() puts the configuration on disk.
  hub::base::set_vision_rtsp_secret(config, "vcam-1", "viewer", hub::base::Secret("pw-1"));
  hub.write_config(config);
  const auto pem = hub.home.root() / "store.pem";
  // The bundle joins the system's certificates with the fake cloud's own, and must be in place
  // before the hub starts and connects over TLS.
  ASSERT_TRUE(hub::testing::write_system_bundle_with(pem, fake.ca_pem()));
  hub.trusted_ca_pem = pem;
  ASSERT_TRUE(hub.start());

  // Matches the start of the target, so query parameters after the given part may vary.
  auto seen = [&](std::string_view method, std::string_view target) {
    for (const auto& r : fake.requests()) {
      if (r.method == method && r.target.starts_with(target)) return true;
    }
    return false;
  };
  EXPECT_TRUE(hub::testing::wait_until(
      [&] { return seen("GET", "/rest/v1/vision_cameras?hub_id=eq.hub-row-1&status=neq."); }, 40s,
      50ms));
  EXPECT_TRUE(hub::testing::wait_until(
      [&] {
        return seen("PATCH", "/rest/v1/vision_cameras?id=eq.vcam-1&organization_id=eq.org-1");
      },
      40s, 50ms));
  EXPECT_EQ(fake.rows("vision_cameras")[0]["credential_set"], true);
  // The hub may still be writing the file; text that does not parse counts as not ready and is
  // read again 50 ms later.
  EXPECT_TRUE(hub::testing::wait_until(
      [&] {
        auto c = hub::base::parse_hub_config_toml(read_all(hub.config_path));
        return c && c->cratescope.camera_id == "pc-1";
      },
      40s, 50ms));
  auto c = hub::base::parse_hub_config_toml(read_all(hub.config_path));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cratescope.source_type, "lavfi");
  // The row says enabled is true, yet the recording section stays off: filling in the camera does
  // not switch recording on.
  EXPECT_FALSE(c->cratescope.enabled);
  // The password never reaches the log.
  EXPECT_EQ(read_all(hub.log_path).find("pw-1"), std::string::npos);
}

}  // namespace
