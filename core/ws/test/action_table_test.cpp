/*
 * Checks that registering an action name twice ends the process, and that the two parameter
 * readers yield only a text member of a params object. The reader tests build requests directly
 * from JSON text and walk tables of cases, without a dispatcher.
 */
#include "core/ws/action_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace hub::ws {
namespace {

namespace asio = boost::asio;

// Takes the id by value so that the coroutine frame owns a copy, whatever happens to the request
// it came from.
asio::awaitable<Response> answer(std::string id) { co_return ws_reply_ok(id, nullptr); }

ActionHandler handler() {
  return [](const ActionContext& c) { return answer(c.request.id); };
}

// A null pointer leaves params absent, as in a message without that member.
Request request_with_params(const char* params_json) {
  Request r;
  r.id = "1";
  r.action = "a";
  if (params_json != nullptr) r.params = nlohmann::json::parse(params_json);
  return r;
}

TEST(ActionTableDeathTest, ANameAddedTwiceIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ActionTable t;
        t.add("scale.read", TokenRule::Paired, handler());
        t.add("scale.read", TokenRule::Open, handler());
      },
      "programming error: WebSocket action added twice: scale.read");
  // A pending name counts as taken too: a real handler cannot be added over it.
  EXPECT_DEATH(
      {
        ActionTable t;
        t.add_pending("scale.read");
        t.add("scale.read", TokenRule::Paired, handler());
      },
      "added twice: scale.read");
}

TEST(ParamText, OnlyATextMemberOfAnObjectAsSent) {
  // Absent and empty stay apart: {"code":""} gives "", while {"code":7} gives nullopt. Spaces are
  // kept, and the name's case matters.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {nullptr, std::nullopt},
      {R"(["s1"])", std::nullopt},
      {R"("s1")", std::nullopt},
      {R"({"code":7})", std::nullopt},
      {R"({"code":null})", std::nullopt},
      {R"({"code":["1"]})", std::nullopt},
      {R"({"Code":"s1"})", std::nullopt},
      {R"({"code":" s1 "})", " s1 "},
      {R"({"code":""})", ""},
  };
  for (const auto& [params, want] : cases) {
    const Request r = request_with_params(params);
    const auto got = param_text(r, "code");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want)
        << (params ? params : "none");
  }
}

// Here absent and empty fall together: no params, a number or null gives "", just as
// {"device_id":""} does.
TEST(ParamDeviceId, OnlyATextMemberOfAnObject) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, ""},
      {R"(["s1"])", ""},
      {R"("s1")", ""},
      {R"({"device_id":7})", ""},
      {R"({"device_id":null})", ""},
      {R"({"Device_id":"s1"})", ""},
      {R"({"device_id":" s1 "})", " s1 "},
      {R"({"device_id":""})", ""},
  };
  for (const auto& [params, want] : cases) {
    EXPECT_EQ(param_device_id(request_with_params(params)), want) << (params ? params : "none");
  }
}

}  // namespace
}  // namespace hub::ws
