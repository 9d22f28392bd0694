/*
 * Exercises the command bridge from the catalogue table down to the JSON text a page receives. The
 * table is checked for its fixed shape, replies are compared as exact strings, and calls are then
 * sent either straight to dispatch_ui_command with a ReplySink or through call and call_text,
 * which hand back the finished answer. Dispatch tells by its bool whether the name was known,
 * while the answer arrives separately through the sink, so both are looked at. Failure texts are
 * compared literally: rewording a message means changing it here too.
 */
#include "app/commands/ui_bridge.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/commands/test/bridge_fixture.hpp"

namespace hub::commands::test {
namespace {

// The totals are fixed on purpose: 41 + 13 = 54, so adding a command or moving one between the
// kinds must update this test. A name listed twice would leave the set smaller than the sum.
TEST(UiCatalogue, Holds54NamesOf41SyncAnd13Async) {
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const auto& c : ui_catalogue()) {
    names.insert(c.name);
    EXPECT_TRUE(c.name.starts_with("cmd_")) << c.name;
    EXPECT_GE(c.name.size(), 14u) << c.name;
    EXPECT_LE(c.name.size(), 32u) << c.name;
    (c.runs == Runs::Sync ? sync : async)++;
    // A body of the wrong kind would never run.
    if (c.runs == Runs::Sync) {
      // Both pointers may be null: such a command is listed without a body and answers with the
      // not-enabled text.
      EXPECT_EQ(c.async, nullptr) << c.name;
    }
    if (c.runs == Runs::Async) {
      EXPECT_EQ(c.sync, nullptr) << c.name;
    }
  }
  EXPECT_EQ(names.size(), 54u);
  EXPECT_EQ(sync, 41);
  EXPECT_EQ(async, 13);
}

TEST(PageReply, IsTheTextThePageReads) {
  struct Case {
    UiReply reply;
    std::string text;
  };
  // Text passed through UiValue::written goes out untouched, so 2.3 and the z-before-a order
  // survive, unlike in the generic value above it. The last case shows an invalid UTF-8 byte
  // becoming U+FFFD (EF BF BD) rather than making the reply fail.
  const Case cases[] = {
      {UiValue(), R"({"ok":true,"value":null})"},
      // Generic values keep sorted keys and widened 32-bit floats.
      {UiValue(nlohmann::json{{"b", 1}, {"a", 2.3f}}),
       R"({"ok":true,"value":{"a":2.299999952316284,"b":1}})"},
      {UiValue::written(R"([{"z":2.3,"a":1}])"), R"({"ok":true,"value":[{"z":2.3,"a":1}]})"},
      {ordered_value({{"z", true}, {"a", "x"}}), R"({"ok":true,"value":{"z":true,"a":"x"}})"},
      {std::unexpected(std::string("坏\"了\n")), R"({"ok":false,"error":"坏\"了\n"})"},
      {std::unexpected(std::string("bad \xff byte")),
       "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_reply_text(c.reply), c.text);
  }
}

using UiBridge = BridgeFixture;

// Every name is routed and answered exactly once, also with no arguments at all.
TEST_F(UiBridge, EveryCommandAnswersExactlyOnce) {
  for (const auto& c : ui_catalogue()) {
    ReplySink sink;
    // A command with required arguments answers here too, with its missing-key failure.
    EXPECT_TRUE(
        dispatch_ui_command(services, UiCall{std::string(c.name), base::Value{}, sink.fn()}))
        << c.name;
    // Counted before one() is called: a sync command must have answered when dispatch returns, an
    // async one may answer later.
    if (c.runs == Runs::Sync) {
      EXPECT_EQ(sink.count(), 1u) << c.name << " replied late";
    }
    auto reply = sink.one();
    // With declared arguments the empty call could fail in decoding first, so this text is
    // expected just where there are neither arguments nor a body.
    if (!reply && c.args.empty() && c.sync == nullptr && c.async == nullptr) {
      EXPECT_EQ(reply.error(), "功能尚未启用: " + std::string(c.name));
    }
  }
}

TEST_F(UiBridge, NamesOutsideTheCatalogueAreNotFound) {
  // Near misses of cmd_get_hub_info: a trailing space, other letter case, a shortened name, and
  // one of 33 characters, one over the catalogue's longest.
  for (std::string name :
       {"cmd_get_hub_info ", "CMD_GET_HUB_INFO", "cmd_Get_hub_info", "cmd_get_hub",
        "cmd_get_hub_info_and_more_than_32", "", "get_hub_info"}) {
    ReplySink sink;
    // False leaves the sink untouched, so the layer above dispatch has to supply the not-found
    // answer or the page would get none.
    EXPECT_FALSE(dispatch_ui_command(services, UiCall{name, base::Value{}, sink.fn()}));
    EXPECT_EQ(sink.count(), 0u) << "the dispatcher itself never answers " << name;
    EXPECT_EQ(call(name), std::unexpected("Command " + name + " not found"));
  }
}

TEST_F(UiBridge, ShellOperationsAreRefusedByTheAcl) {
  for (std::string op : {"plugin:process|exit", "plugin:updater|check", "plugin:window|show"}) {
    EXPECT_EQ(call(op), std::unexpected("Command " + op + " not allowed by ACL"));
  }
}

// The catalogue's edge list: decoding happens before any body, pending ones included; the
// body's own refusal shows the arguments got through.
TEST_F(UiBridge, DecodesArgumentsBeforeTheBody) {
  // Top-level keys are camelCase, while the fields inside a scale entry are snake_case, hence the
  // two different complaints about deviceId. For whole numbers a fraction such as 72.5 is a wrong
  // type, but -1 is a wrong value.
  struct Case {
    const char* command;
    const char* args;
    const char* starts;  // of the failure text
  } cases[] = {
      {"cmd_remove_scale", R"({"device_id":"s1"})",
       "invalid args `deviceId` for command `cmd_remove_scale`: command cmd_remove_scale missing "
       "required key deviceId"},
      {"cmd_register_printer", R"({"deviceId":"d","name":"n","isDefault":"true"})",
       "invalid args `isDefault` for command `cmd_register_printer`: invalid type"},
      {"cmd_register_printer", R"({"deviceId":"d","name":"n","isDefault":true,"kind":null})",
       "device_id 格式须为 usb:"},
      {"cmd_set_printer_paper", R"({"deviceId":"d","wIn":null,"hIn":null})",
       "找不到该打印机的本地配置"},
      {"cmd_get_paper_change_impact", R"({"deviceId":"d","wIn":4})",
       "invalid args `hIn` for command `cmd_get_paper_change_impact`: command "
       "cmd_get_paper_change_impact missing required key hIn"},
      {"cmd_get_paper_change_impact", R"({"deviceId":"d","wIn":0,"hIn":6})", "纸张尺寸不对："},
      {"cmd_save_cratescope_settings",
       R"({"enabled":true,"sourceType":"uvc","device":"x","ringHours":72.5,"diskCapGb":1})",
       "invalid args `ringHours` for command `cmd_save_cratescope_settings`: invalid type"},
      {"cmd_save_cratescope_settings",
       R"({"enabled":true,"sourceType":"uvc","device":"x","ringHours":1,"diskCapGb":-1})",
       "invalid args `diskCapGb` for command `cmd_save_cratescope_settings`: invalid value"},
      {"cmd_get_log_tail", R"({"lines":2.5})",
       "invalid args `lines` for command `cmd_get_log_tail`: invalid type"},
      {"cmd_get_log_tail", R"({"lines":-3})",
       "invalid args `lines` for command `cmd_get_log_tail`: invalid value"},
      {"cmd_register_scale", R"({"entry":{"deviceId":"d","name":"n","port":"p"}})",
       "invalid args `entry` for command `cmd_register_scale`: missing field `device_id`"},
      {"cmd_respond_diag_bundle", R"({"requestId":"r1"})",
       "invalid args `approved` for command `cmd_respond_diag_bundle`: command "
       "cmd_respond_diag_bundle missing required key approved"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    // ASSERT, because error() may be read only from a failed reply.
    ASSERT_FALSE(reply) << c.command << " " << c.args;
    EXPECT_TRUE(reply.error().starts_with(c.starts)) << c.command << ": " << reply.error();
  }
}

// Decoding goes through the declared rules, so keys that no rule names are passed over.
TEST_F(UiBridge, ManagedNamesInArgsChangeNothing) {
  auto plain = call("cmd_get_ws_status");
  auto with = call("cmd_get_ws_status", R"({"state":"x","service":1,"previews":[]})");
  EXPECT_EQ(plain, with);
}

// A body that throws is reported once as a panic and its call still gets one failure.
TEST_F(UiBridge, ABodyThatDiesIsReportedAndStillAnswered) {
  services.collect_host_info = []() -> base::HostInfo { throw std::runtime_error("boom"); };
  auto reply = call("cmd_get_host_info");
  // The gathering failing inside gives the empty record, as the command promises.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["hostname"], "");
  EXPECT_TRUE((*reply)["cpu_percent"].is_null());

  services.bundle_requests = []() -> std::vector<diag::DiagBundleRequest> {
    throw std::runtime_error("list gone");
  };
  auto died = call("cmd_get_diag_bundle_pending");
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "命令 cmd_get_diag_bundle_pending 异常结束: list gone");
  // A single entry: the earlier throw from collect_host_info was handled within its command and
  // did not count as a panic.
  EXPECT_EQ(panics, std::vector<std::string>{"cmd_get_diag_bundle_pending: list gone"});
}

// Keys in the order of the texts, each after the one before.
void expect_in_order(const std::string& text, std::initializer_list<std::string_view> keys) {
  std::size_t at = 0;
  for (auto key : keys) {
    // With its quotes, "os": does not match "os_version":, and starting at the previous hit makes
    // a key that comes too early count as absent.
    const std::size_t found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << text;
    at = found;
  }
}

// Works on the raw text, since parsing into nlohmann::json would sort the keys and hide a wrong
// order.
TEST_F(UiBridge, HubInfoAndHostInfoKeepTheirMemberOrder) {
  expect_in_order(call_text("cmd_get_hub_info"),
                  {"version", "paired", "printer_count", "ws_state"});
  services.collect_host_info = [] {
    base::HostInfo info;
    info.hostname = "station";
    info.cpu_percent = 12.3f;
    return info;
  };
  const std::string host = call_text("cmd_get_host_info");
  expect_in_order(host, {"hostname", "os", "os_version", "cpu_percent", "mem_used_bytes"});
  EXPECT_NE(host.find(R"("cpu_percent":12.3,)"), std::string::npos) << host;
}

}  // namespace
}  // namespace hub::commands::test
