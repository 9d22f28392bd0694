/*
 * Drives the hub.cloud_bind action through a request harness and checks what it answers, stores,
 * saves and logs. The fixture registers the action and starts the harness; store() prepares an
 * earlier configuration, bind() sends a request, and cloud() and brand() read the live result
 * back. binding() supplies a valid set of the required fields for a case to alter. The last test
 * calls the address shortening for log lines directly.
 */
#include "core/cloud/cloud_bind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/request_harness.hpp"

namespace hub::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The expected lines are spelled out whole, level and target included, so a change of wording,
// level or target fails the tests that compare them.
constexpr std::string_view kInvalidApiBaseLine =
    "info cloud_bind 下发的 api_base 未通过校验，未落盘（host 须为四品牌 "
    "ternvale/kelvra/ostrafen/maribeck 域名且 https，localhost 除外）";
constexpr std::string_view kOtherBrandLine =
    "info cloud_bind 下发的 api_base 与本 Hub 品牌不一致，未落盘（防跨品牌错位）: ";

using testing::LogCapture;
using ws::Response;

class CloudBind : public ::testing::Test {
 protected:
  // Debug logging is on because the refusal lines are written only then. The switch is not part of
  // the harness, so the destructor turns it off again for the tests that follow.
  CloudBind() {
    log::set_debug_logging(true);
    register_cloud_actions(hub_.table(), hub_.config());
    hub_.start();
  }
  ~CloudBind() override { log::set_debug_logging(false); }

  static std::string error_code_of(const Response& r) {
    return testing::RequestHarness::error_code_of(r);
  }
  static std::string message_of(const Response& r) {
    return testing::RequestHarness::message_of(r);
  }

  // Members of `extra` replace those of the same name and add the rest, so one call can spoil a
  // required field or supply an optional one.
  static json binding(json extra = json::object()) {
    json p = {{"supabase_url", "https://p.supabase.co"},
              {"supabase_anon_key", "anon-key-123"},
              {"organization_id", "org-1"}};
    p.update(extra);
    return p;
  }
  Response bind(const json& params) { return hub_.call_action("hub.cloud_bind", params); }
  base::CloudSection cloud() { return hub_.config().read_blocking()->cloud; }
  std::optional<std::string> brand() { return hub_.config().read_blocking()->hub.brand; }
  // Sets the live configuration without going through the action. Leaving out `brand` clears a
  // brand stored earlier. The write guard ends with this function, so it is released before the
  // test sends its request.
  void store(base::CloudSection section, std::optional<std::string> brand = std::nullopt) {
    auto cfg = hub_.config().write_blocking();
    cfg->cloud = std::move(section);
    cfg->hub.brand = std::move(brand);
  }

  testing::RequestHarness hub_;
};

// Every field is stored in config.toml: past its bound the binding is refused whole.
TEST_F(CloudBind, OverlongFieldsAreRefusedAndNothingIsStored) {
  struct Case {
    const char* field;
    std::size_t bound;
  };
  const Case cases[] = {
      {"supabase_url", 2048}, {"supabase_anon_key", 4096}, {"organization_id", 256},
      {"warehouse_id", 256},  {"api_base", 2048},          {"brand", 256},
  };
  for (const Case& c : cases) {
    // One character past the bound, for example 2049 for supabase_url. A required field is
    // overwritten and an optional one added, so the length is the one thing wrong with the
    // request.
    const Response r = bind(binding({{c.field, std::string(c.bound + 1, 'x')}}));
    EXPECT_EQ(error_code_of(r), "BAD_REQUEST") << c.field;
    EXPECT_EQ(message_of(r),
              std::string(c.field) + " 过长：最多 " + std::to_string(c.bound) + " 个字符");
    EXPECT_FALSE(cloud().enabled) << c.field;
    EXPECT_FALSE(fs::exists(base::config_file_path())) << c.field;
  }
  // A member that is not a text is not a text that is too long.
  EXPECT_TRUE(bind(binding({{"warehouse_id", 12345}})).ok);
}

TEST_F(CloudBind, StoresTheTrimmedBindingEnabledAndSaved) {
  // U+3000 and U+00A0 show that trimming covers more than ASCII blanks. The address must lose its
  // blanks before its slashes: the other way round, the blanks at the end would shield the three
  // slashes.
  const Response r = bind({{"supabase_url", " \thttps://p.supabase.co/// \u3000"},
                           {"supabase_anon_key", "\u00a0anon-key-123 "},
                           {"organization_id", " org-1\n"},
                           {"warehouse_id", " wh-2 "}});
  EXPECT_EQ(ws::serialize_response(r), R"({"id":"r1","ok":true,"data":{"enabled":true}})");
  const base::CloudSection c = cloud();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.supabase_url, "https://p.supabase.co");
  EXPECT_EQ(c.supabase_anon_key.reveal(), "anon-key-123");
  EXPECT_EQ(c.organization_id, "org-1");
  EXPECT_EQ(c.warehouse_id, "wh-2");
  // Reading the file back shows that the binding was saved, and that the saved section equals the
  // live one.
  auto saved = base::load_hub_config();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->cloud, c);
}

TEST_F(CloudBind, RequiredParamsMissingOrBlankChangeNothing) {
  const base::CloudSection before = cloud();
  const char* required[] = {"supabase_url", "supabase_anon_key", "organization_id"};
  for (const char* key : required) {
    // The null entry stands for leaving the key out. A number or a structured value counts as
    // missing too and gets the same message as a blank text.
    for (const json& value : {json(nullptr), json(""), json(" \t "), json(5), json({{"a", 1}})}) {
      json params = binding();
      if (value.is_null()) {
        params.erase(key);
      } else {
        params[key] = value;
      }
      const Response r = bind(params);
      EXPECT_EQ(error_code_of(r), "BAD_REQUEST") << key << " " << value;
      EXPECT_EQ(message_of(r), "supabase_url / supabase_anon_key / organization_id 必填")
          << key << " " << value;
    }
  }
  // Parameters that are null as a whole are refused the same way, and after all these refusals the
  // section still equals the copy taken at the start.
  EXPECT_EQ(error_code_of(bind(nullptr)), "BAD_REQUEST");
  EXPECT_EQ(cloud(), before);
}

TEST_F(CloudBind, AbsentOptionalsClearTheWarehouseAndKeepAddressAndBrand) {
  base::CloudSection stored;
  stored.warehouse_id = "wh-old";
  stored.api_base = "https://api.kelvra.com";
  store(stored, "kelvra");
  // Blank texts count as absent here, but absence has two meanings: the warehouse is cleared,
  // while the address and the brand keep their stored values.
  ASSERT_TRUE(bind(binding({{"warehouse_id", "  "}, {"api_base", ""}, {"brand", " "}})).ok);
  const base::CloudSection c = cloud();
  EXPECT_EQ(c.warehouse_id, std::nullopt);
  EXPECT_EQ(c.api_base, "https://api.kelvra.com");
  EXPECT_EQ(brand(), "kelvra");
}

TEST_F(CloudBind, AnotherOrganisationForgetsTheHubRow) {
  struct Case {
    std::string stored_org;
    std::string new_org;
    bool keeps_row;
  };
  // The row is kept when the organisation stays the same or none was stored before. The first case
  // has blanks around the id, so the comparison must use the trimmed value; the third shows that
  // letter case counts.
  const Case cases[] = {
      {"org-1", " org-1 ", true},  // the same organisation
      {"org-1", "org-2", false},
      {"org-1", "ORG-1", false},  // byte for byte
      {"", "org-2", true},        // a first binding
  };
  for (const Case& c : cases) {
    base::CloudSection stored;
    stored.organization_id = c.stored_org;
    stored.hub_row_id = "row-7";
    store(stored);
    ASSERT_TRUE(bind(binding({{"organization_id", c.new_org}})).ok);
    EXPECT_EQ(cloud().hub_row_id.has_value(), c.keeps_row) << c.stored_org << " " << c.new_org;
  }
}

TEST_F(CloudBind, AcceptedAddressIsStoredNormalised) {
  // The hub needs a brand here because the address is checked against it. Blanks and the trailing
  // slash go, while the capitals in the host stay as sent.
  store({}, "kelvra");
  const Response r = bind(binding({{"api_base", " https://API.kelvra.com/wes/ "}}));
  EXPECT_EQ(*r.data, json({{"enabled", true}}));
  EXPECT_EQ(cloud().api_base, "https://API.kelvra.com/wes");
  // The brand of the request is checked and stored.
  ASSERT_TRUE(bind(binding({{"api_base", "https://ostrafen.com"}, {"brand", "ostrafen"}})).ok);
  // The hub was still on its first brand when this request came, so the address passes by the
  // brand sent along with it, which then replaces the stored one.
  EXPECT_EQ(cloud().api_base, "https://ostrafen.com");
  EXPECT_EQ(brand(), "ostrafen");
}

TEST_F(CloudBind, RefusedAddressIsReportedLoggedAndNotStored) {
  struct Case {
    std::string api_base;
    std::optional<std::string> brand;  // of the request; the hub's own is kelvra
    std::string line;
  };
  // The second host merely begins with an accepted domain, so matching must look at the end of the
  // name. In the last case the address fits the hub's stored brand but not the one in the request,
  // and the request's brand decides.
  const Case cases[] = {
      {"http://api.kelvra.com", std::nullopt, std::string(kInvalidApiBaseLine)},
      {"https://kelvra.com.evil.io", std::nullopt, std::string(kInvalidApiBaseLine)},
      {"https://api.ternvale.com/x", std::nullopt,
       std::string(kOtherBrandLine) + "https://api.ternvale.com/x"},
      {"https://api.kelvra.com", "maribeck",
       std::string(kOtherBrandLine) + "https://api.kelvra.com"},
  };
  for (const Case& c : cases) {
    base::CloudSection stored;
    stored.api_base = "https://old.kelvra.com";
    store(stored, "kelvra");
    LogCapture log({"diag", "ws"});
    json params = binding({{"api_base", c.api_base}});
    if (c.brand) params["brand"] = *c.brand;
    const Response r = bind(params);
    // A refused address does not fail the binding: the answer is still a success and carries an
    // extra flag.
    EXPECT_EQ(*r.data, json({{"enabled", true}, {"diag_api_base_rejected", true}})) << c.api_base;
    EXPECT_EQ(cloud().api_base, "https://old.kelvra.com") << c.api_base;
    EXPECT_TRUE(cloud().enabled) << c.api_base;  // the rest of the binding is stored
    EXPECT_EQ(log.lines_with("下发的 api_base"), std::vector<std::string>{c.line}) << c.api_base;
  }
}

TEST_F(CloudBind, LogsNeitherTheKeyNorTheAddressQuery) {
  store({}, "kelvra");
  LogCapture log({"diag", "ws", "config"});
  // The address belongs to another brand on purpose: that refusal line prints the address, so this
  // is where the query and the fragment could reach the log.
  ASSERT_TRUE(bind(binding({{"api_base", "https://api.ostrafen.com/v1?token=s3cr3t#frag"}})).ok);
  EXPECT_EQ(log.lines_with("下发的 api_base"),
            std::vector<std::string>{std::string(kOtherBrandLine) + "https://api.ostrafen.com/v1"});
  EXPECT_THAT(log.text(), Not(HasSubstr("anon-key-123")));
  EXPECT_THAT(log.text(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(log.text(), Not(HasSubstr("frag")));
}

TEST_F(CloudBind, RefusalLinesNeedDebugLogging) {
  // The fixture has switched debug logging on, so it is switched off here. The flag in the answer
  // must not depend on it.
  log::set_debug_logging(false);
  LogCapture log({"diag"});
  EXPECT_EQ(bind(binding({{"api_base", "ftp://x"}})).data->at("diag_api_base_rejected"), true);
  EXPECT_EQ(log.text(), "");
}

TEST_F(CloudBind, FailedSaveIsInternalAndKeepsTheBinding) {
  // A directory with something in it at the path of the file makes the save fail. The file is
  // removed first, because a directory cannot be created where a file stands.
  fs::remove(base::config_file_path());
  fs::create_directories(base::config_file_path() / "inside");
  const Response r = bind(binding());
  EXPECT_EQ(error_code_of(r), "INTERNAL");
  EXPECT_THAT(message_of(r), ::testing::StartsWith("保存云配置失败: 写入配置失败: "));
  EXPECT_THAT(message_of(r), Not(HasSubstr("anon-key-123")));
  // The new binding stays live in memory although the save failed and the answer is an error.
  EXPECT_EQ(cloud().organization_id, "org-1");
}

// The cut comes at whichever of the two marks stands first, as the second address shows with its
// fragment ahead of the question mark. The port is kept.
TEST(AddressForLog, DropsQueryAndFragment) {
  EXPECT_EQ(address_for_log("https://a.kelvra.com/p?q=1#f"), "https://a.kelvra.com/p");
  EXPECT_EQ(address_for_log("https://a.kelvra.com/p#f?q"), "https://a.kelvra.com/p");
  EXPECT_EQ(address_for_log("https://a.kelvra.com:8443/p"), "https://a.kelvra.com:8443/p");
}

}  // namespace
}  // namespace hub::cloud
