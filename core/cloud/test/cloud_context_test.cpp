// Binding readiness, the snapshot of the binding, and the hub's cloud identity.
#include "core/cloud/cloud_context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/rt/runtime.hpp"
#include "testing/temp_env.hpp"

namespace hub::cloud {
namespace {

using namespace std::chrono;

// A config that passes every readiness check, so a test can break one field at a time. The
// trailing slash of the URL and the hub id's first eight characters matter to later expectations.
base::HubConfig bound_config() {
  base::HubConfig c;
  c.hub.token_hash = "hash";
  c.hub.hub_id = "3f9c2a7b-1111-4222-8333-444455556666";
  c.cloud.enabled = true;
  c.cloud.supabase_url = "https://p.supabase.co/";
  c.cloud.supabase_anon_key = base::Secret("anon");
  c.cloud.organization_id = "org-1";
  return c;
}

// The name expected when neither environment variable is set. The buffer starts zeroed and its
// last byte is withheld from the call, so a truncated name still ends in a null; a buffer left
// empty gives "hub".
std::string system_host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf[0] != '\0' ? std::string(buf) : "hub";
}

class Context : public ::testing::Test {
 protected:
  // Pins both variables the hub name is derived from, so the expected name does not depend on the
  // machine running the tests.
  Context() {
    env_.set("COMPUTERNAME", "PACK-07");
    env_.unset("HOSTNAME");
  }
  testing::ScopedEnv env_;
};

TEST_F(Context, ReadyExactlyWhenBoundEnabledAndPaired) {
  struct Case {
    std::string name;
    std::function<void(base::HubConfig&)> edit;
    bool ready;
  };
  // Presence and content are judged differently: a token hash counts once it is set, even to "",
  // while the URL, key and organisation must be non-empty. A blank is not trimmed, and a rejected
  // api_base does not block readiness.
  const std::vector<Case> cases = {
      {"bound", [](base::HubConfig&) {}, true},
      {"never paired", [](base::HubConfig& c) { c.hub.token_hash.reset(); }, false},
      {"any token hash", [](base::HubConfig& c) { c.hub.token_hash = ""; }, true},
      {"disabled", [](base::HubConfig& c) { c.cloud.enabled = false; }, false},
      {"no url", [](base::HubConfig& c) { c.cloud.supabase_url.clear(); }, false},
      {"no key", [](base::HubConfig& c) { c.cloud.supabase_anon_key = base::Secret(); }, false},
      {"no organisation", [](base::HubConfig& c) { c.cloud.organization_id.clear(); }, false},
      {"blank url counts as set", [](base::HubConfig& c) { c.cloud.supabase_url = " "; }, true},
      {"rejected api_base", [](base::HubConfig& c) { c.cloud.api_base = "http://evil.example"; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so one edit cannot leak into the next.
    base::HubConfig config = bound_config();
    c.edit(config);
    EXPECT_EQ(cloud_binding_ready(config), c.ready);
    EXPECT_EQ(cloud_context_of(config).has_value(), c.ready);
  }
}

TEST_F(Context, TheSnapshotCopiesTheBinding) {
  base::HubConfig config = bound_config();
  config.cloud.warehouse_id = "wh-2";
  config.cloud.hub_row_id = "row-5";
  config.cloud.api_base = "http://localhost:8080/";
  base::PrinterEntry printer;
  printer.device_id = "net:10.0.0.9:9100";
  printer.name = "P";
  config.printers.push_back(printer);
  base::ScaleEntry scale;
  scale.device_id = "scale:1";
  scale.name = "S";
  config.scales.push_back(scale);
  const auto ctx = cloud_context_of(config);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->supabase_url, "https://p.supabase.co/");  // as stored
  EXPECT_EQ(ctx->supabase_anon_key.reveal(), "anon");
  EXPECT_EQ(ctx->organization_id, "org-1");
  // The machine name, a dash, then the first eight characters of the hub id.
  EXPECT_EQ(ctx->hub_name, "PACK-07-3f9c2a7b");
  EXPECT_EQ(ctx->platform, "linux");
  EXPECT_EQ(ctx->warehouse_id, "wh-2");
  EXPECT_EQ(ctx->hub_row_id, "row-5");
  // Unlike the Supabase URL, which keeps its slash, api_base loses the trailing one.
  EXPECT_EQ(ctx->api_base, "http://localhost:8080");
  EXPECT_EQ(ctx->printers, config.printers);
  EXPECT_EQ(ctx->scales, config.scales);

  // A rejected api_base is dropped from the snapshot, not the whole snapshot, so the dereference
  // below still has a value.
  config.cloud.api_base = "http://evil.example";
  EXPECT_EQ(cloud_context_of(config)->api_base, std::nullopt);
}

TEST_F(Context, LoadTakesTheSnapshotUnderTheConfigurationLock) {
  boost::asio::thread_pool pool(1);
  rt::Runtime runtime(1, pool);
  base::ConfigStore store(bound_config(), pool);
  const auto loaded = runtime.block_on(load_cloud_context(store));
  EXPECT_EQ(loaded, cloud_context_of(bound_config()));
  // The write guard is a temporary that ends with this statement; held any longer, it would still
  // be in place when the next load needs the configuration.
  store.write_blocking()->hub.token_hash.reset();
  EXPECT_EQ(runtime.block_on(load_cloud_context(store)), std::nullopt);
  runtime.stop();
  pool.join();
}

TEST_F(Context, HubNameFromTheMachineNameAndTheHubId) {
  struct Case {
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string hub_id;
    std::string expected;
  };
  const std::string system = system_host_name();
  // COMPUTERNAME comes first, then HOSTNAME, then the system name. The id is cut by characters,
  // not bytes: eight three-byte characters survive whole, and a shorter or empty id is used as it
  // is.
  const std::vector<Case> cases = {
      {"PACK-07", "other", "3f9c2a7b-aaaa", "PACK-07-3f9c2a7b"},
      {std::nullopt, "build-07", "3f9c2a7b-aaaa", "build-07-3f9c2a7b"},
      {"", "build-07", "3f9c2a7b", "-3f9c2a7b"},                // set counts, even empty
      {"pc\xff", "build-07", "3f9c2a7b", "build-07-3f9c2a7b"},  // not valid text: skipped
      {std::nullopt, std::nullopt, "3f9c2a7b-aaaa", system + "-3f9c2a7b"},
      {"PACK-07", std::nullopt, "abc", "PACK-07-abc"},
      {"PACK-07", std::nullopt, "", "PACK-07-"},
      {"PACK-07", std::nullopt, "站站站站站站站站站", "PACK-07-站站站站站站站站"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Sets or unsets both variables each time, since unset falls through to the next source but
    // empty does not.
    c.computername ? env_.set("COMPUTERNAME", *c.computername) : env_.unset("COMPUTERNAME");
    c.hostname ? env_.set("HOSTNAME", *c.hostname) : env_.unset("HOSTNAME");
    base::HubConfig config = bound_config();
    config.hub.hub_id = c.hub_id;
    EXPECT_EQ(cloud_context_of(config)->hub_name, c.expected);
  }
}

TEST(Identity, UtcTimeWithMillisecondsCutNotRounded) {
  const sys_days day = year{2025} / January / 2;
  const auto at = day + hours(3) + minutes(4) + seconds(5);
  // 6999 µs is 6.999 ms: cutting gives .006, where rounding would give .007.
  EXPECT_EQ(utc_rfc3339_millis(at + microseconds(6999)), "2025-01-02T03:04:05.006Z");
  EXPECT_EQ(utc_rfc3339_millis(at - seconds(1) + microseconds(7100)), "2025-01-02T03:04:04.007Z");
  EXPECT_EQ(utc_rfc3339_millis(at), "2025-01-02T03:04:05.000Z");
  // Rounding here would carry through every field into 2000-01-01.
  EXPECT_EQ(utc_rfc3339_millis(sys_days(year{1999} / December / 31) + hours(23) + minutes(59) +
                               seconds(59) + milliseconds(999) + microseconds(999)),
            "1999-12-31T23:59:59.999Z");
  // The current time varies, so only the length is checked: 19 characters to the seconds, 4 for
  // the dot and milliseconds, 1 for the Z.
  EXPECT_EQ(utc_now_rfc3339().size(), 24u);
  EXPECT_EQ(platform_name(), "linux");
}

}  // namespace
}  // namespace hub::cloud
