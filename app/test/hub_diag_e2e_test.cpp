// The real ternvale-hub bound to a fake diagnostics API on 127.0.0.1: a failed label print is
// queued redacted, uploaded about a minute later with a finished day's counters, acknowledged,
// and followed by the bundle poll.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/test/running_hub.hpp"
#include "core/base/config_file.hpp"
#include "core/diag/diag_files.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_diag_api.hpp"
#include "testing/request_harness.hpp"
#include "testing/socket_util.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::read_all;
using hub::app::test::RunningHub;
using nlohmann::json;

// The hub runs as a process of its own, so the test steers it through files written before the
// start and watches it through the queue file, the log and the requests the fake API receives. The
// order matters: config and counters first, then the failing print, then the wait for the upload.
TEST(HubExecutableDiagnostics, FailedPrintIsUploadedAndAcknowledged) {
  hub::testing::FakeCloud cloud({.plain_http = true});
  hub::testing::FakeDiagApi api(cloud);
  RunningHub hub;
  {
    hub::base::HubConfig c = hub::testing::unpaired_test_config();
    c.cloud.enabled = true;
    c.cloud.api_base = cloud.base_url();
    c.cloud.supabase_anon_key = hub::base::Secret("anon-e2e");
    c.cloud.organization_id = "org-1";
    hub::testing::ScopedEnv env;
    env.set("APPDATA", hub.home.appdata().string());
    ASSERT_TRUE(hub::base::save_hub_config(c));
  }
  const std::filesystem::path diag_home = hub.home.home() / ".ternvale-hub";
  std::filesystem::create_directories(diag_home);
  // The date lies so far back that this day is over whenever the test runs, which makes its
  // counters due for upload.
  std::ofstream(diag_home / "diag-state.json")
      << R"({"next_seq":0,"daily":[{"date":"2000-01-02","device_key":"usb:old","ok":4,"failed":1}]})";
  ASSERT_TRUE(hub.start_paired());
  auto& client = hub.ws;
  const std::string& token = hub.token;

  // Nothing accepts connections on this port, so the print has to fail and gives the one event the
  // test follows.
  const std::string device_id = "net:127.0.0.1:" + std::to_string(hub::testing::refused_port());
  auto reg = client->request("r",
                             R"({"id":"r","action":"device.register","token":")" + token +
                                 R"(","params":{"device_id":")" + device_id +
                                 R"(","name":"Label 1","kind":"label"}})",
                             10s);
  ASSERT_TRUE(reg) << reg.error();
  auto sent =
      client->request("p",
                      R"({"id":"p","action":"printer.print","token":")" + token +
                          R"(","params":{"device_id":")" + device_id + R"(","data":"^XA^XZ"}})",
                      10s);
  // Only the arrival of a reply is checked here; the failure itself shows up in the queue file.
  ASSERT_TRUE(sent) << sent.error();
  const std::filesystem::path queue = diag_home / hub::diag::kDiagQueueFileName;
  ASSERT_TRUE(hub::app::test::eventually([&] { return !read_all(queue).empty(); }))
      << read_all(hub.log_path);
  // The queue holds one JSON object per line. Without a line break find gives npos and the whole
  // text is parsed.
  const json queued = json::parse(read_all(queue).substr(0, read_all(queue).find('\n')));
  EXPECT_EQ(queued["step"], "print_local");
  EXPECT_EQ(queued["device_id"], device_id);
  EXPECT_EQ(queued["os"], "linux");
  EXPECT_EQ(queued["error_code"], "PRINTER_OFFLINE") << queued.dump();

  // The first cycle comes 60 s after start.
  ASSERT_TRUE(cloud.wait_for_requests(2, 90s)) << read_all(hub.log_path);
  const auto requests = cloud.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/devices/diag-events?pending=bundle_requests");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer anon-e2e");
    EXPECT_EQ(r.header("x-hub-id"), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  }
  const json upload = api.uploads().at(0);
  // nlohmann's json keeps object keys sorted, so parsing and dumping give the same bytes back only
  // if the hub sent them in that form.
  EXPECT_EQ(requests[0].body, upload.dump(-1, ' ', false));  // compact with sorted keys
  ASSERT_EQ(upload["events"].size(), 1u);
  EXPECT_EQ(upload["events"][0]["deviceKey"], device_id);
  EXPECT_EQ(upload["events"][0]["message"], queued["message"]);
  // The device_key of the state file goes out as device_id, with a kind added; the counts 4 and 1
  // stay as they were.
  EXPECT_EQ(upload["rollups"],
            json::parse(R"([{"date":"2000-01-02","device_id":"usb:old","failed":1,)"
                        R"("kind":"daily_rollup","ok":4}])"));
  // The hub empties the file in its own time after the answer, hence the polling.
  EXPECT_TRUE(hub::app::test::eventually([&] { return read_all(queue).empty(); }));
  EXPECT_TRUE(hub::app::test::eventually([&] {
    return read_all(hub.log_path).find("诊断上报：flushed 1 events, 1 rollups") !=
           std::string::npos;
  })) << read_all(hub.log_path);
}

}  // namespace
