// The answer to a diagnostics bundle request through the real bridge, against the fake
// diagnostics API: what reaches the API, the page's error texts, and which answers leave the
// pending list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/test/bridge_fixture.hpp"
#include "core/diag/bundle_poll.hpp"
#include "core/diag/diag_queue.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_diag_api.hpp"
#include "testing/log_capture.hpp"
#include "testing/ws_client.hpp"

namespace hub::commands::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first line expected in an excerpt for six hours, the span of the first "r1" entry in the
// fixture.
constexpr const char* kHeader6h =
    "[diag segment: last 6h requested; extracted diag/ERROR/WARN lines, newest 2000 max]";

// Wires the bridge to a real queue and a fake API, with three pending requests and a small log to
// excerpt.
struct DiagBundleCommands : BridgeFixture {
  DiagBundleCommands() {
    diag::reset_diag_reporting_switch_for_tests();
    bind_to(cloud.base_url());
    // Replaces the base fixture's plain vector, so the pending command shows what the queue really
    // holds.
    services.bundle_requests = [this] { return queue.bundle_requests(); };
    services.diag_link = [this] {
      // The link carries a factory rather than a client; each client it makes gets the diagnostics
      // time limit.
      return diag::DiagLink{queue, [] {
                              platform::http::ClientOptions o;
                              o.time_limit = diag::kDiagRequestTimeLimit;
                              return platform::http::Client::create(o);
                            }};
    };
    // "r1" appears twice with different spans, 6 and 2 hours, to show which one an approval uses
    // and that an answer removes both.
    queue.replace_bundle_requests({{"r1", 6, "note", std::nullopt},
                                   {"r2", 24, std::nullopt, std::nullopt},
                                   {"r1", 2, std::nullopt, std::nullopt}});
    fs::create_directories(queue.home());
    // The INFO line must be left out of the excerpt and the token masked. The temporary stream
    // closes at the end of the statement, so the text is on disk before a test starts.
    std::ofstream(queue.home() / "hub.log") << "INFO quiet\nERROR upload token=abc failed\n";
  }
  ~DiagBundleCommands() override {
    // The queue and the fakes are destroyed before the base fixture's runtime, so work on the
    // runtime has to end first.
    runtime.stop();
    diag::reset_diag_reporting_switch_for_tests();
  }
  // Points the configuration at `api_base` and enables the binding again, which the tests rely on
  // to switch targets midway.
  void bind_to(const std::string& api_base) {
    auto w = config.write_blocking();
    w->hub.hub_id = "local-hub";
    w->cloud.enabled = true;
    w->cloud.api_base = api_base;
    w->cloud.supabase_anon_key = base::Secret("anon");
    w->cloud.organization_id = "org";
  }
  PageReply answer(const std::string& id, bool approved) {
    return call("cmd_respond_diag_bundle", json{{"requestId", id}, {"approved", approved}}.dump());
  }
  // Ids in queue order, duplicates kept, so a test can see each entry that remains.
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& r : queue.bundle_requests()) ids.push_back(r.id);
    return ids;
  }

  // Declaration order matters: `api` is built on `cloud`, and `queue` uses the base fixture's
  // home, configuration and runtime, which exist by then.
  hub::testing::FakeCloud cloud{hub::testing::FakeCloudOptions{.plain_http = true}};
  hub::testing::FakeDiagApi api{cloud};
  diag::DiagQueue queue{home.home() / ".ternvale-hub", config, runtime.blocking_pool()};
};

TEST_F(DiagBundleCommands, AnApprovalSendsTheRedactedExcerptAndLeavesTheList) {
  EXPECT_EQ(answer("r1", true), json());
  const auto answers = api.answers();
  ASSERT_EQ(answers.size(), 1u);
  // The header says 6h, so the first "r1" entry set the span and not the later one with 2 hours.
  EXPECT_EQ(
      answers[0],
      (json{{"bundle_upload",
             {{"request_id", "r1"},
              {"content_text", std::string(kHeader6h) + "\nERROR upload token=*** failed"}}}}));
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/devices/diag-events");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer anon");
  EXPECT_EQ(requests[0].header("x-hub-id"), "local-hub");
  // Every entry of that id goes; the others wait.
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"r2"});
  // "r2" has no note, and its JSON leaves the key out instead of sending null.
  EXPECT_EQ(call("cmd_get_diag_bundle_pending"), json::parse(R"([{"id":"r2","hours":24}])"));
}

// "gone" matches no entry, so no span is known and the header falls back to 24 hours. The upload
// still goes out under that id, and the three waiting entries stay.
TEST_F(DiagBundleCommands, AnApprovalForAnIdNoLongerPendingAsksFor24Hours) {
  EXPECT_EQ(answer("gone", true), json());
  const auto answers = api.answers();
  ASSERT_EQ(answers.size(), 1u);
  const std::string text = answers[0]["bundle_upload"]["content_text"];
  EXPECT_TRUE(text.starts_with("[diag segment: last 24h requested;")) << text;
  EXPECT_EQ(answers[0]["bundle_upload"]["request_id"], "gone");
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"r1", "r2", "r1"}));
}

// An approval that was not delivered stays pending with a text for the page; a refusal
// always counts as answered.
TEST_F(DiagBundleCommands, FailedDeliveries) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens at the address
    std::string approval_error;
  };
  // 599 has no standard reason phrase, so it pins the placeholder text that stands where 503 shows
  // its phrase.
  const Case cases[] = {
      {"rejected", 503, "诊断包上传被拒 503 Service Unavailable"},
      {"unknown status", 599, "诊断包上传被拒 599 <unknown status code>"},
      {"unreachable", 0, "诊断包上传失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decline at the end of each case empties the list, so every case starts by filling it
    // again.
    queue.replace_bundle_requests({{"r1", 6, std::nullopt, std::nullopt}});
    if (c.status == 0) {
      // A port that was just free has no listener, so the connection itself fails and no status
      // comes back.
      bind_to("http://127.0.0.1:" + std::to_string(hub::testing::free_tcp_port()));
    } else {
      bind_to(cloud.base_url());
      // The approval and then the decline.
      cloud.script(
          {.method = "POST", .target_prefix = "/api/devices", .status = c.status, .times = 2});
    }
    auto approval = answer("r1", true);
    ASSERT_FALSE(approval);
    // Only the prefix is fixed for the unreachable case, since the rest depends on the transport
    // error. The status cases are compared in full below.
    EXPECT_TRUE(approval.error().starts_with(c.approval_error)) << approval.error();
    if (c.status != 0) {
      EXPECT_EQ(approval.error(), c.approval_error);
    }
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"r1"});

    // The decline meets the same failure as the approval, yet the page gets null and the entry
    // goes.
    EXPECT_EQ(answer("r1", false), json());
    EXPECT_TRUE(pending_ids().empty());
  }
}

TEST_F(DiagBundleCommands, ADeclineReachesTheApi) {
  EXPECT_EQ(answer("r2", false), json());
  EXPECT_EQ(api.answers(),
            std::vector<json>{json::parse(R"({"bundle_decline":{"request_id":"r2"}})")});
  // Only the declined id leaves; both "r1" entries remain.
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"r1", "r1"}));
}

// Without an upload target the answer stays on the machine, approved or not.
TEST_F(DiagBundleCommands, WithoutATargetNothingGoesOutAndTheAnswerIsLogged) {
  // The first pass disables the binding. The second enables it again through `bind_to`, so the
  // reporting switch alone must keep the answers in.
  for (bool switched_off : {false, true}) {
    SCOPED_TRACE(switched_off ? "reporting switched off" : "binding disabled");
    queue.replace_bundle_requests(
        {{"r1", 6, std::nullopt, std::nullopt}, {"r2", 24, std::nullopt, std::nullopt}});
    if (switched_off) {
      bind_to(cloud.base_url());
      diag::switch_diag_reporting_off();
    } else {
      config.write_blocking()->cloud.enabled = false;
    }
    hub::testing::LogCapture log("ternvale_lumarok");
    EXPECT_EQ(answer("r1", true), json());
    EXPECT_EQ(answer("r2", false), json());
    EXPECT_TRUE(pending_ids().empty());
    EXPECT_EQ(log.lines_with("诊断包请求"),
              (std::vector<std::string>{
                  "info 诊断包请求 r1 已回应 approved=true（纯本地模式，未出网）",
                  "info 诊断包请求 r2 已回应 approved=false（纯本地模式，未出网）"}));
    diag::reset_diag_reporting_switch_for_tests();
  }
  // Checked after both passes, so it covers all four answers.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace hub::commands::test
