#include "core/ws/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/base/tokens.hpp"
#include "core/ws/test/ws_test_support.hpp"
#include "testing/log_capture.hpp"

namespace hub::ws::test {
namespace {

namespace asio = boost::asio;

// The 17 actions that need a token, with their exact names.
const char* const kTokenActions[] = {
    "hub.cloud_bind",
    "device.register",
    "printer.list",
    "printer.print",
    "printer.print_document",
    "printer.discover",
    "printer.status",
    "printer.set_default",
    "scale.list",
    "scale.read",
    "scale.stream.start",
    "scale.stream.stop",
    "cratescope.status",
    "cratescope.snapshot",
    "cratescope.set_rtsp_secret",
    "cratescope.clear_rtsp_secret",
    "vision_detect.status",
};

// The token actions given a handler here; the others are pending, as an area not built yet.
const std::set<std::string, std::less<>> kWiredActions = {
    "hub.cloud_bind",     "device.register",     "printer.list", "printer.print",
    "printer.status",     "printer.set_default", "scale.list",   "scale.read",
    "scale.stream.start", "scale.stream.stop",
};

// Answers with the name it was added under, so a reply shows which route ran.
asio::awaitable<Response> answer_with_name(std::string name, std::string id) {
  co_return ws_reply_ok(id, nlohmann::json{{"route", std::move(name)}});
}

class Dispatching : public WsFixture {
 protected:
  Dispatching() {
    for (const char* action : kTokenActions) {
      if (!kWiredActions.contains(action)) {
        table().add_pending(action);
        continue;
      }
      table().add(action, TokenRule::Paired, [name = std::string(action)](const ActionContext& c) {
        return answer_with_name(name, c.request.id);
      });
    }
  }
};

TEST_F(Dispatching, TokenCheck) {
  const std::string token = pair();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {"no token", R"({"id":"r1","action":"printer.list"})", false},
      {"null token", R"({"id":"r1","action":"printer.list","token":null})", false},
      {"empty token", request_with_token("printer.list", ""), false},
      {"upper case", request_with_token("printer.list", upper), false},
      {"blank after", request_with_token("printer.list", token + " "), false},
      {"right token", request_with_token("printer.list", token), true},
      {"array form", R"(["r1","printer.list",")" + token + R"(",null])", true},
  };
  for (const Case& c : cases) {
    const Response r = call(c.text);
    EXPECT_EQ(r.id, "r1") << c.what;
    if (c.passes) {
      EXPECT_TRUE(r.ok) << c.what << " " << serialize_response(r);
    } else {
      EXPECT_EQ(error_code_of(r), "INVALID_TOKEN") << c.what;
      EXPECT_EQ(message_of(r), "未配对或 token 无效，请先配对") << c.what;
    }
  }
}

TEST_F(Dispatching, NeverPairedRefusesEveryTokenAction) {
  // Not even the token whose hash an empty salt and text would give.
  const std::string tokens[] = {"", "x", base::new_token()};
  for (const char* action : kTokenActions) {
    for (const std::string& t : tokens) {
      const Response r = call(request_with_token(action, t));
      EXPECT_EQ(error_code_of(r), "INVALID_TOKEN") << action << " " << t;
    }
  }
  EXPECT_TRUE(call(R"({"id":"1","action":"hub.info"})").ok);
}

TEST_F(Dispatching, EveryTokenActionIsRoutedByItsExactName) {
  const std::string token = pair();
  for (const char* action : kTokenActions) {
    const Response r = call(request_with_token(action, token));
    EXPECT_EQ(r.id, "r1") << action;
    if (kWiredActions.contains(action)) {
      ASSERT_TRUE(r.ok) << action << " " << serialize_response(r);
      EXPECT_EQ(r.data->at("route"), action);
    } else {
      EXPECT_EQ(error_code_of(r), "INTERNAL") << action;
      EXPECT_EQ(message_of(r), std::string("功能尚未启用: ") + action) << action;
    }
    // The same without a token is refused, not run, pending or not.
    EXPECT_EQ(error_code_of(call(request_with_token(action, "nope"))), "INVALID_TOKEN") << action;
  }
}

TEST_F(Dispatching, UnknownActionsNeedATokenAndThenAreBadRequests) {
  const std::string token = pair();
  const std::string names[] = {"HUB.INFO", "hub.info ",    " hub.pair",    "hub",
                               "",         "printer.List", "scale.stream", "打印"};
  for (const std::string& name : names) {
    const Response with = call(request_with_token(name, token));
    EXPECT_EQ(with.id, "r1") << name;
    EXPECT_EQ(error_code_of(with), "BAD_REQUEST") << name;
    EXPECT_EQ(message_of(with), "未知 action: " + name) << name;
    EXPECT_EQ(error_code_of(call(request_with_token(name, "bad"))), "INVALID_TOKEN") << name;
  }
}

TEST_F(Dispatching, MalformedMessagesGetBadRequestWithAnEmptyId) {
  const std::string texts[] = {
      "not json",
      "",
      R"({"id":"1","action":"hub.info"} x)",
      R"({"id":"1","action":"hub.info"}{})",
      R"({"id":"1"})",
      R"({"action":"hub.info"})",
      R"({"id":1,"action":"hub.info"})",
      R"({"id":"1","action":"hub.info","token":5})",
      R"({"id":"1","id":"2","action":"hub.info"})",
      R"([1,2])",
  };
  for (const std::string& text : texts) {
    hub::testing::LogCapture log("ws");
    const Response r = call(text);
    EXPECT_EQ(r.id, "") << text;
    EXPECT_EQ(error_code_of(r), "BAD_REQUEST") << text;
    const std::string message = message_of(r);
    ASSERT_TRUE(message.starts_with("JSON 解析失败: ")) << text << ": " << message;
    const std::string reason = message.substr(std::string_view("JSON 解析失败: ").size());
    EXPECT_FALSE(reason.empty()) << text;
    // The warning names the same reader error, and nothing else is logged.
    EXPECT_EQ(log.text(), "warning WS 请求 JSON 解析失败: " + reason + "\n") << text;
  }
  // White space around the value is allowed.
  EXPECT_TRUE(call(" \r\n\t{\"id\":\"1\",\"action\":\"hub.info\"}\n ").ok);
}

TEST_F(Dispatching, LogLinesNameKnownActionsAndOnlyTheLengthOfOthers) {
  const std::string token = pair();
  hub::testing::LogCapture log("ws");
  call(request_with_token("printer.list", token));
  call(request_with_token("printer.list", "bad"));
  call(request_with_token("HUB.INFO", token));
  call(request_with_token(R"(evil\nline\u001b[31m)", "bad"));
  call(R"({"id":"1","action":"hub.info","token":"secret-token","params":{"p":"secret-param"}})");
  EXPECT_EQ(log.text(),
            "info WS 请求：action=printer.list\n"
            "info WS 请求：action=printer.list\n"
            "warning WS 请求被拒：action=printer.list token 无效或未配对\n"
            "info WS 请求：action=<未知，长度 8>\n"
            "info WS 请求：action=<未知，长度 14>\n"
            "warning WS 请求被拒：action=<未知，长度 14> token 无效或未配对\n"
            "info WS 请求：action=hub.info\n");
}

// Lines a request without a valid token causes are held to a burst a minute; those of paired
// requests, public actions with a valid token included, never are.
TEST_F(Dispatching, OnlyLinesOfRequestsWithoutAValidTokenAreHeldBack) {
  const std::string token = pair();
  clock_.advance(std::chrono::seconds(60));  // the pairing request's line is of the last minute
  hub::testing::LogCapture log("ws");
  for (int i = 0; i < 15; ++i) {
    call(request_with_token("printer.list", token));
    call(request_with_token("hub.info", token));
  }
  EXPECT_EQ(log.count("info WS 请求：action=printer.list"), 15u);
  EXPECT_EQ(log.count("info WS 请求：action=hub.info"), 15u);

  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(error_code_of(call(request_with_token("printer.list", "bad"))), "INVALID_TOKEN");
    call(R"({"id":"1","action":"hub.info"})");
    EXPECT_EQ(error_code_of(call("not json")), "BAD_REQUEST");
  }
  EXPECT_EQ(log.count("info WS 请求：action="), 30u + 10u) << "one burst over both actions";
  EXPECT_EQ(log.count("warning WS 请求被拒："), 10u);
  EXPECT_EQ(log.count("warning WS 请求 JSON 解析失败"), 10u);

  clock_.advance(std::chrono::seconds(60));
  call(request_with_token("printer.list", "bad"));
  EXPECT_EQ(log.count("info 限流：上一个 60 秒内另有 20 条「WS 请求（无有效 token）」未记录"), 1u)
      << log.text();
  EXPECT_EQ(log.count("warning 限流：上一个 60 秒内另有 5 条「WS 请求被拒」未记录"), 1u);
  EXPECT_EQ(log.count("warning WS 请求被拒："), 11u);
}

TEST_F(Dispatching, AHugeActionNameStaysOutOfTheLog) {
  const std::string name(100'000, 'a');
  hub::testing::LogCapture log("ws");
  const Response r = call(request_with_token(name, "bad"));
  EXPECT_EQ(error_code_of(r), "INVALID_TOKEN");
  EXPECT_EQ(log.text(),
            "info WS 请求：action=<未知，长度 100000>\n"
            "warning WS 请求被拒：action=<未知，长度 100000> token 无效或未配对\n");
}

asio::awaitable<Response> fail_in_coroutine(std::string id) {
  throw std::runtime_error("磁盘满了");
  co_return ws_reply_ok(id, nullptr);
}

asio::awaitable<Response> fail_with_a_value(std::string id) {
  throw 42;
  co_return ws_reply_ok(id, nullptr);
}

TEST_F(Dispatching, AnExceptionOutOfAHandlerIsAnInternalReply) {
  table().add("test.throws", TokenRule::Open,
              [](const ActionContext& c) { return fail_in_coroutine(c.request.id); });
  table().add("test.throws_value", TokenRule::Open,
              [](const ActionContext& c) { return fail_with_a_value(c.request.id); });
  // Throws before it has a coroutine to return.
  table().add("test.throws_at_once", TokenRule::Open,
              [](const ActionContext&) -> asio::awaitable<Response> {
                throw std::logic_error("no awaitable");
              });
  struct Case {
    const char* action;
    const char* message;
    const char* logged;
  };
  const Case cases[] = {
      {"test.throws", "请求处理异常: 磁盘满了",
       "error WS 请求处理异常：action=test.throws: 磁盘满了"},
      {"test.throws_value", "请求处理异常: unknown exception",
       "error WS 请求处理异常：action=test.throws_value: unknown exception"},
      {"test.throws_at_once", "请求处理异常: no awaitable",
       "error WS 请求处理异常：action=test.throws_at_once: no awaitable"},
  };
  for (const Case& c : cases) {
    hub::testing::LogCapture log("ws");
    const Response r = call(fmt::format(R"({{"id":"t","action":"{}"}})", c.action));
    EXPECT_EQ(r.id, "t") << c.action;
    EXPECT_EQ(error_code_of(r), "INTERNAL") << c.action;
    EXPECT_EQ(message_of(r), c.message) << c.action;
    EXPECT_EQ(log.text(), fmt::format("info WS 请求：action={}\n{}\n", c.action, c.logged));
    // The same connection goes on.
    EXPECT_TRUE(call(R"({"id":"1","action":"hub.info"})").ok) << c.action;
  }
}

// Answers with what it was given as params: their kind and size (a string's length).
asio::awaitable<Response> describe_params(const Request& request) {
  nlohmann::json data = {{"kind", "absent"}};
  if (request.params) {
    const nlohmann::json& p = *request.params;
    data = {{"kind", p.type_name()},
            {"size", p.is_string() ? p.get_ref<const std::string&>().size() : p.size()}};
  }
  co_return ws_reply_ok(request.id, std::move(data));
}

// Counts what a message takes over the text it arrived in, up to a limit.
struct CountedMemory final : MessageMemory {
  explicit CountedMemory(std::uint64_t limit_bytes) : limit(limit_bytes) {}
  bool grow_by(std::uint64_t bytes) override {
    if (taken + bytes > limit) return false;
    taken += bytes;
    return true;
  }
  std::uint64_t limit;
  std::uint64_t taken = 0;
};

std::string zeros(std::size_t count) {
  std::string out = "[0";
  for (std::size_t i = 1; i < count; ++i) out += ",0";
  return out + "]";
}

class ParamsBudget : public Dispatching {
 protected:
  ParamsBudget() {
    table().add("test.params", TokenRule::Paired,
                [](const ActionContext& c) { return describe_params(c.request); });
  }
  Response call_counted(const std::string& text, MessageMemory& memory) {
    return runtime_.block_on(dispatcher().handle_view(text, connection_, &memory));
  }
};

// Many small values cost far more than their text; a long text costs about itself. The actions
// anyone may send get little beyond their texts; the others a few times their message.
TEST_F(ParamsBudget, ParamsPastTheirBudgetAreBadRequests) {
  const std::string token = pair();
  const std::string many = zeros(512 << 10);   // 1 MiB of text, 512 Ki values
  const std::string long_text(8u << 20, 'A');  // one string as long as a document
  struct Case {
    const char* what;
    std::string text;
    const char* code;  // "(ok)" when it ran
  };
  const Case cases[] = {
      {"token-free, many values", R"({"id":"r","action":"hub.info","params":)" + many + "}",
       "BAD_REQUEST"},
      {"token-free, positional", R"(["r","hub.pair",null,{"code":"1","pad":)" + many + "}]",
       "BAD_REQUEST"},
      {"token-free, one long text",
       R"({"id":"r","action":"hub.info","params":{"x":")" + long_text + R"("}})", "(ok)"},
      // 16 times its text: past even the bound of a paired request, which takes a few times.
      {"paired, many values",
       R"({"id":"r","action":"test.params","token":")" + token + R"(","params":)" + many + "}",
       "BAD_REQUEST"},
      {"paired, some values",
       R"({"id":"r","action":"test.params","token":")" + token + R"(","params":)" +
           zeros(16 << 10) + "}",
       "(ok)"},
      {"paired, one long text",
       R"({"id":"r","action":"test.params","token":")" + token + R"(","params":")" + long_text +
           R"("})",
       "(ok)"},
      // The token comes first: a stranger's big params are never built.
      {"no token", R"({"id":"r","action":"test.params","params":)" + many + "}", "INVALID_TOKEN"},
  };
  for (const Case& c : cases) {
    hub::testing::LogCapture log("ws");
    const Response r = call(c.text);
    EXPECT_EQ(r.id, "r") << c.what;
    EXPECT_EQ(error_code_of(r), c.code) << c.what;
    if (std::string_view(c.code) == "BAD_REQUEST") {
      EXPECT_EQ(message_of(r), "请求参数过大，超过内存上限") << c.what;
      EXPECT_NE(log.text().find("warning WS 请求参数占用内存超过上限：action="), std::string::npos)
          << log.text();
    }
  }
}

TEST_F(ParamsBudget, ParamsReachTheActionWhole) {
  const std::string token = pair();
  const std::string head = R"({"id":"r","action":"test.params","token":")" + token + R"(")";
  struct Case {
    std::string params;
    nlohmann::json seen;
  };
  const Case cases[] = {
      {"", {{"kind", "absent"}}},
      {R"(,"params":null)", {{"kind", "absent"}}},
      {R"(,"params":[1,[2,3],{"a":4}])", {{"kind", "array"}, {"size", 3}}},
      {R"(,"params":{"a":1,"a":2,"b":"x"})", {{"kind", "object"}, {"size", 2}}},
      {R"(,"params":"\u4e2d")", {{"kind", "string"}, {"size", 3}}},
      {R"(,"params":-0)", {{"kind", "number"}, {"size", 1}}},
  };
  for (const Case& c : cases) {
    const Response r = call(head + c.params + "}");
    ASSERT_TRUE(r.ok) << c.params << " " << serialize_response(r);
    EXPECT_EQ(*r.data, c.seen) << c.params;
  }
}

// What params take is counted with the message's own memory; when that is refused, so is the
// request.
TEST_F(ParamsBudget, ParamsAreCountedInTheMessageMemory) {
  const std::string token = pair();
  const std::string text = R"({"id":"r","action":"test.params","token":")" + token +
                           R"(","params":)" + zeros(16 << 10) + "}";
  CountedMemory roomy(64u << 20);
  EXPECT_TRUE(call_counted(text, roomy).ok);
  // 16 Ki values in an array: at least a slot of 16 bytes each.
  EXPECT_GE(roomy.taken, 256u << 10);
  CountedMemory tight(128u << 10);
  const Response refused = call_counted(text, tight);
  EXPECT_EQ(error_code_of(refused), "BAD_REQUEST");
  EXPECT_EQ(refused.id, "r");
  // A request with nothing to build takes nothing.
  CountedMemory none(0);
  EXPECT_TRUE(call_counted(R"({"id":"i","action":"hub.info"})", none).ok);
}

}  // namespace
}  // namespace hub::ws::test
