/*
 * Runs the Linux updater against a local fake server, with bundles signed by a real minisign key.
 * A test scripts the server's answers, builds a facility whose configuration points at that
 * server, and drives check() and download() to their end with block_on. The later tests put an
 * UpdaterService on top and look at the state it stores and the lines it logs. The last one needs
 * no server, as it looks at settings that are refused when the facility is made.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "core/update/self_check.hpp"
#include "core/update/test/minisign_cli.hpp"
#include "core/update/update_files.hpp"
#include "core/update/updater_facility.hpp"
#include "core/update/updater_service.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

using testing::FakeAnswer;

class LinuxUpdater : public ::testing::Test {
 protected:
  // One key pair serves the whole suite, because making one starts an external program. Tests that
  // need a foreign signer create their own.
  static void SetUpTestSuite() { key_ = new test::MinisignCli(); }
  static void TearDownTestSuite() { delete key_; }

  std::shared_ptr<UpdaterFacility> make() { return make(client_); }
  std::shared_ptr<UpdaterFacility> make(const platform::http::Client& client) {
    LinuxUpdaterConfig config;
    config.endpoint = server_.base_url();
    config.public_key = key_->public_key();
    config.running_version = "0.1.14";
    auto made = make_linux_updater(config, client, runtime_.blocking_pool());
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  void serve_manifest(int status, std::string body) {
    server_.script(FakeAnswer{.target_prefix = "/downloads/kelvra-hub/latest.json",
                              .status = status,
                              .body = std::move(body)});
  }
  // The bundle URL points back at the fake server, so a test that downloads must also script
  // /b.tar.gz. The signature is base64 and needs no JSON escaping; `version` is pasted in as it
  // is.
  std::string manifest(std::string_view version, const std::string& bundle) {
    return R"({"version":")" + std::string(version) + R"(","notes":"n","platforms":{)" +
           R"("linux-x86_64":{"url":")" + server_.base_url() + R"(/b.tar.gz","signature":")" +
           key_->sign(bundle) + R"("}}})";
  }

  static test::MinisignCli* key_;
  testing::FakeCloud server_;
  // Must stay below server_: members are initialised in the order they are declared, and this one
  // reads the server's certificate.
  platform::http::Client client_ = platform::http::Client::create_trusting_only(server_.ca_pem());
  // Declared last and so destroyed first, while the client and the server still exist.
  rt::Runtime runtime_{1, 2};
};
test::MinisignCli* LinuxUpdater::key_ = nullptr;

TEST_F(LinuxUpdater, ChecksTheManifestAndDownloadsTheVerifiedBundle) {
  const std::string bundle(5000, 'z');
  serve_manifest(200, manifest("0.1.15", bundle));
  server_.script(FakeAnswer{.target_prefix = "/b.tar.gz", .body = bundle});
  auto facility = make();
  auto found = runtime_.block_on(facility->check());
  // Two layers are tested: the outer one says the check worked, the inner one that it found a
  // newer release.
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ((*found)->version, "0.1.15");
  // The sizes handed to the progress handler must add up to the whole bundle, 5000 bytes here,
  // however the transfer is cut into pieces.
  std::uint64_t seen = 0;
  auto got = runtime_.block_on(facility->download(
      **found, [&seen](std::size_t n, std::optional<std::uint64_t>) { seen += n; }));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bundle);
  EXPECT_EQ(seen, bundle.size());
}

// The release host hands both files on to its CDN; a hand-off to plain http is refused.
TEST_F(LinuxUpdater, FollowsTheReleaseHostToItsCdnOverHttpsOnly) {
  const std::string bundle(3000, 'c');
  const auto moved = [this](std::string from, std::string to) {
    server_.script(FakeAnswer{
        .target_prefix = std::move(from), .status = 302, .headers = {{"Location", std::move(to)}}});
  };
  moved("/downloads/kelvra-hub/latest.json", server_.base_url() + "/cdn/latest.json");
  server_.script(
      FakeAnswer{.target_prefix = "/cdn/latest.json", .body = manifest("0.1.15", bundle)});
  // The manifest was moved with an absolute address; this one is a bare path, which has to be
  // resolved against the server that sent it.
  moved("/b.tar.gz", "/cdn/b.tar.gz");
  server_.script(FakeAnswer{.target_prefix = "/cdn/b.tar.gz", .body = bundle});
  auto facility = make();
  auto found = runtime_.block_on(facility->check());
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  auto got = runtime_.block_on(facility->download(**found, {}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bundle);

  // The plain server could deliver the right bundle, so the failure below can only come from
  // refusing the hand-off. Its empty request list shows that the client did not even ask.
  testing::FakeCloud plain(testing::FakeCloudOptions{.plain_http = true});
  plain.script(FakeAnswer{.target_prefix = "/b.tar.gz", .body = bundle});
  moved("/b.tar.gz", plain.base_url() + "/b.tar.gz");
  EXPECT_FALSE(runtime_.block_on(facility->download(**found, {})));
  EXPECT_TRUE(plain.requests().empty());
}

// The running version is 0.1.14. The row with 0.1.2 guards against comparing as text, where
// "0.1.2" would sort after "0.1.14"; as numbers, 2 is less than 14. A 204 without a body is a
// successful check with no release, while a 500 is an error that carries the status.
TEST_F(LinuxUpdater, CheckAnswers) {
  struct Case {
    int status;
    std::string body;
    bool newer;
    const char* error;  // empty: success
  } cases[] = {
      {200, manifest("0.1.14", "x"), false, ""},
      {200, manifest("0.1.2", "x"), false, ""},
      {204, "", false, ""},
      {500, "oops", false, "HTTP status 500"},
  };
  auto facility = make();
  for (const Case& c : cases) {
    serve_manifest(c.status, c.body);
    auto got = runtime_.block_on(facility->check());
    if (c.error[0] != '\0') {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->has_value(), c.newer) << c.body;
    }
  }
}

TEST_F(LinuxUpdater, ABundleSignedByAnotherKeyIsRefused) {
  // The bundle arrives unchanged and its signature is well formed; only the signer differs from
  // the key in the configuration. The release is filled in by hand, so no manifest check stands
  // before the download.
  test::MinisignCli other;
  const std::string bundle = "payload";
  Release release;
  release.version = "0.1.15";
  release.url = server_.base_url() + "/b.tar.gz";
  release.signature = other.sign(bundle);
  server_.script(FakeAnswer{.target_prefix = "/b.tar.gz", .body = bundle});
  auto got = runtime_.block_on(make()->download(release, {}));
  EXPECT_FALSE(got);
}

// The rollback cache reads the manifest whatever the status it comes with.
TEST_F(LinuxUpdater, TheRollbackCacheTakesAManifestOfAnyStatus) {
  testing::TempHome home;
  UpdaterDeps deps;
  deps.facility = make();
  deps.running_version = "0.1.15";
  UpdaterService service(std::move(deps));
  for (int status : {200, 404, 503}) {
    SCOPED_TRACE(status);
    // Each status gets a version of its own, such as 0.1.404, so a pass that stored nothing would
    // show the previous pass's version and fail.
    const std::string version = "0.1." + std::to_string(status);
    serve_manifest(status, R"({"rollback":{"version":")" + version +
                               R"(","platforms":{"linux-x86_64":{"url":"https://r.example/)" +
                               version + R"(.tar.gz","signature":"sig"}}}})");
    runtime_.block_on(service.refresh_rollback_cache());
    const UpdateState state = load_update_state();
    EXPECT_EQ(state.cached_rollback_version, version);
    EXPECT_EQ(state.cached_rollback_url, "https://r.example/" + version + ".tar.gz");
  }
  // An error page leaves what was cached.
  serve_manifest(502, "<html>bad gateway</html>");
  runtime_.block_on(service.refresh_rollback_cache());
  // 503 was the last status in the loop, so its entry must still be there after a body that is not
  // JSON.
  EXPECT_EQ(load_update_state().cached_rollback_version, "0.1.503");
}

// The periodic check with every wrong shape as the manifest, and a manifest past the body
// cap: each check logs its failure and the loop checks again a period later, until a sound
// manifest is read; no pass and no task ends by an exception.
TEST_F(LinuxUpdater, ThePeriodicCheckSurvivesEveryManifestShape) {
  testing::TempHome home;
  const testing::TaskFailures failures;
  testing::LogCapture log{"update"};
  // The notes of the oversized manifest alone fill these 4096 bytes, and the JSON around them
  // takes it past the cap. The sound manifest at the end goes through the same capped client and
  // must fit.
  constexpr std::size_t kCap = 4096;
  const auto capped = platform::http::Client::create_trusting_only(
      server_.ca_pem(), platform::http::ClientOptions{.body_limit = kCap});
  // Time moves only when the test advances it, so the check periods cost no real waiting. It is
  // declared before the service, which keeps a pointer to it.
  rt::ManualClock clock;
  UpdaterDeps deps;
  deps.facility = make(capped);
  deps.clock = &clock;
  deps.running_version = "0.1.14";
  auto service = std::make_shared<UpdaterService>(std::move(deps));

  std::vector<testing::ReplyShape> shapes = testing::wrong_reply_shapes();
  shapes.push_back(
      {"past the cap", R"({"version":"0.1.15","notes":")" + std::string(kCap, 'n') + R"("})"});
  rt::Task loop =
      rt::spawn(runtime_.executor(), run_periodic_update_check(service, runtime_.executor()));
  // The loop must already be asleep before the clock moves. An advance made earlier would not
  // count towards a sleep that starts after it.
  clock.wait_for_sleepers(1);
  // The first check comes after its own delay; from the second one on, the wait is the regular
  // period.
  auto wait = kFirstCheckDelay;
  std::size_t checks = 0;
  for (const testing::ReplyShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    server_.script(FakeAnswer{.target_prefix = "/downloads/kelvra-hub/latest.json",
                              .body = shape.body,
                              .headers = shape.headers});
    clock.advance(wait);
    wait = kCheckPeriod;
    // The order matters: the request proves that the old sleep is over, and the new sleeper then
    // proves that this check has finished and logged. Without the first wait the second could be
    // met by the old sleep, and the count below would be read too early.
    ASSERT_TRUE(server_.wait_for_requests(++checks));
    clock.wait_for_sleepers(1);
    // Equality with `checks` demands exactly one failure line per bad manifest, neither a silent
    // pass nor a repeated one.
    EXPECT_EQ(log.count("定时检查更新失败"), checks);
    EXPECT_FALSE(service->available_update());
  }
  serve_manifest(200, manifest("0.1.15", "b"));
  service->set_settings({.autoUpdate = false, .fullAuto = false});
  clock.advance(kCheckPeriod);
  ASSERT_TRUE(log.wait_for("发现新版本 v0.1.15"));
  // Still one failure per shape, so the sound pass added none.
  EXPECT_EQ(log.count("定时检查更新失败"), shapes.size());
  EXPECT_EQ(log.count("本轮异常结束"), 0u) << log.text();
  EXPECT_TRUE(failures.seen().empty());
  // abort() alone does not mean that the task has ended. The test waits for that, since the task
  // uses the clock, which is destroyed when this function returns.
  loop.abort();
  while (!loop.is_finished()) std::this_thread::yield();
}

TEST(LinuxUpdaterConfig, MissingOrBrokenSettingsSayWhy) {
  rt::Runtime runtime{1, 1};
  const auto client = platform::http::Client::create();
  struct Case {
    // The first two rows carry a key that is itself unusable, as bad_key shows below, and still
    // report the endpoint: the endpoint is judged before the key.
    std::string endpoint, key, error;
  } cases[] = {
      {"", "a2V5", "no release endpoint was built in"},
      {"ftp://x/", "a2V5", "the release endpoint is not an http(s) address"},
      {"https://r.example/", "", "no update key was built in"},
  };
  for (const Case& c : cases) {
    LinuxUpdaterConfig config;
    config.endpoint = c.endpoint;
    config.public_key = c.key;
    auto made = make_linux_updater(config, client, runtime.blocking_pool());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
  }
  // With a good endpoint the key is finally looked at. Only the start of the message is compared,
  // as the rest depends on what the key parser says.
  LinuxUpdaterConfig bad_key;
  bad_key.endpoint = "https://r.example";
  bad_key.public_key = "a2V5";
  auto made = make_linux_updater(bad_key, client, runtime.blocking_pool());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("the update key is unusable: "));
  EXPECT_EQ(manifest_address("https://r.example"),
            "https://r.example/downloads/kelvra-hub/latest.json");
}

}  // namespace
}  // namespace hub::update
