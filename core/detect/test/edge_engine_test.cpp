/*
 * Drives the edge inference client against a fake HTTP box and checks what it sends and how it
 * reports each kind of reply. Most tests script the box's next answer, then block on the runtime
 * until the asynchronous call ends. Two routes are used: a full engine run, which turns every
 * failure of the box into one user message, and a direct post, whose error text still tells the
 * causes apart. Timing cases use real delays around the engine's two-second limit.
 */
#include "core/detect/edge_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "testing/fake_edge_box.hpp"
#include "testing/socket_util.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEdgeReply;

// Both messages are compared for equality, so rewording them in the engine means changing them
// here too.
const std::string kNotConfigured = "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）";
const std::string kUnreachable = "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）";

class EdgeEngineTest : public ::testing::Test {
 protected:
  // The picture text is fixed because the request body test expects it literally. The engine stays
  // alive here until the run has ended; RunDoesNotBorrowTheEngine covers the other order.
  InferenceOutcome run(std::string_view endpoint, std::optional<std::string> context = {}) {
    auto engine = new_edge_engine(endpoint);
    return runtime_.block_on(engine->run(InferenceRequest{"/9j/AAAA", std::move(context)}));
  }
  // Takes the full URL, so callers add "/infer" themselves. Going round the engine keeps the
  // specific error that run() would replace with kUnreachable.
  std::expected<json, std::string> post(std::string url, std::size_t limit = kEdgeReplyLimit) {
    return runtime_.block_on(post_inference_request(std::move(url), json{{"a", 1}}, limit));
  }

  // Declared before the runtime, hence destroyed after it: the box still exists while the runtime
  // shuts down.
  testing::FakeEdgeBox box_;
  rt::Runtime runtime_{1, 1};
};

TEST(EdgeEngineEndpoint, TrimsBlanksThenEveryTrailingSlash) {
  // Blanks must go first: in the second case the final tab hides the slashes, and " /// " only
  // becomes empty once its outer blanks are gone.
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"  http://10.0.0.5:8080///\t", "http://10.0.0.5:8080"},
      {"http://box/api/", "http://box/api"},
      {"", ""},
      {"   ", ""},
      {" /// ", ""},
  };
  for (const auto& [given, want] : cases) {
    const auto engine = new_edge_engine(given);
    EXPECT_EQ(engine->endpoint(), want) << given;
    EXPECT_EQ(engine->name(), "edge");
    EXPECT_EQ(engine->timeout(), 2s);
  }
}

TEST_F(EdgeEngineTest, NoEndpointSendsNothing) {
  for (const char* endpoint : {"", "  ", "///"}) {
    const auto outcome = run(endpoint);
    EXPECT_EQ(outcome.status, "unavailable") << endpoint;
    EXPECT_EQ(outcome.message, kNotConfigured);
    EXPECT_FALSE(outcome.result);
  }
  EXPECT_TRUE(box_.requests().empty());
}

TEST_F(EdgeEngineTest, SendsPictureAndPlanAsJsonToInfer) {
  // Without trimming, the appended path would give the target "////infer".
  run(box_.endpoint() + "///");
  run("  " + box_.endpoint() + "  ", R"({"plan":"P-1","items":[1,2]})");
  const auto requests = box_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/infer");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // The plan travels as a JSON string, not as an embedded object.
  EXPECT_EQ(requests[0].body, R"({"context":null,"image_base64":"/9j/AAAA"})");
  // The outer keys come out sorted, as nlohmann::json stores them, but "plan" stays ahead of
  // "items" because the context is passed on as text and not parsed and written again.
  EXPECT_EQ(requests[1].body,
            R"({"context":"{\"plan\":\"P-1\",\"items\":[1,2]}","image_base64":"/9j/AAAA"})");
}

TEST_F(EdgeEngineTest, OkOnlyForJsonWithinTwoSeconds) {
  struct Case {
    const char* name;
    FakeEdgeReply reply;
    std::optional<json> result;  // none: unavailable
  };
  // The 1.9 s and 2.1 s replies bracket the limit by 100 ms on each side. A bare number or array
  // counts as a result too, while an error status fails even with a valid JSON body.
  const Case cases[] = {
      {"object after 1.9 s",
       {200, R"({"passed":false,"score":0.5})", "application/json", 1900ms},
       json{{"passed", false}, {"score", 0.5}}},
      {"object after 2.1 s", {200, R"({"passed":true})", "application/json", 2100ms}, {}},
      {"500 with a JSON body", {500, R"({"passed":true})"}, {}},
      {"200 not JSON", {200, "<html>busy</html>", "text/html"}, {}},
      {"200 empty", {200, ""}, {}},
      {"a number", {200, "42"}, json(42)},
      {"an array", {200, R"([{"label":"box"},3])"}, json::array({json{{"label", "box"}}, 3})},
      {"204 no body", {204, ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box_.script(c.reply);
    const auto outcome = run(box_.endpoint());
    if (c.result) {
      EXPECT_EQ(outcome.status, "ok");
      EXPECT_EQ(outcome.message, "边缘推理已完成");
      EXPECT_EQ(outcome.result, c.result);
    } else {
      EXPECT_EQ(outcome.status, "unavailable");
      EXPECT_EQ(outcome.message, kUnreachable);
      EXPECT_FALSE(outcome.result);
    }
  }
}

TEST_F(EdgeEngineTest, SlowBoxIsAbandonedAtTheLimit) {
  // The limit is 2 s and the check below allows 4 s, which leaves a slow machine 2 s of slack and
  // still proves the reply was not awaited.
  box_.script({200, "{}", "application/json", 6s});
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run(box_.endpoint());
  EXPECT_EQ(outcome.status, "unavailable");
  // Well short of the box's 6 s: the run did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(EdgeEngineTest, RunDoesNotBorrowTheEngine) {
  auto engine = new_edge_engine(box_.endpoint());
  auto op = engine->run(InferenceRequest{"abc", "{}"});
  // The operation must own whatever it needs, such as the endpoint; a reference into the engine
  // would dangle from here on.
  engine.reset();
  const auto outcome = runtime_.block_on(std::move(op));
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.result, json({{"passed", true}}));
}

TEST_F(EdgeEngineTest, TransportErrorTexts) {
  const std::string url = box_.endpoint() + "/infer";
  struct Case {
    const char* name;
    testing::FakeAnswer answer;
    std::string error_prefix;
  };
  // Only prefixes are compared, since the tails carry library text. A connection lost after the
  // reply head is a read failure; one lost before it counts as unreachable, just like the refused
  // port below.
  const Case cases[] = {
      {"status", {.status = 503, .body = "{}"}, "边缘推理盒子返回 503 Service Unavailable"},
      {"not JSON", {.body = "{oops"}, "推理响应无法解析：[json.exception.parse_error"},
      {"body broke off",
       {.body = "{", .close = testing::FakeAnswer::Close::AfterHead},
       "读取推理响应失败："},
      {"connection closed",
       {.close = testing::FakeAnswer::Close::BeforeHead},
       "边缘推理盒子不可达："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box_.http().script(c.answer);
    const auto reply = post(url);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.error_prefix)) << reply.error();
  }
  const auto refused = post(fmt::format("http://127.0.0.1:{}/infer", testing::refused_port()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("边缘推理盒子不可达：")) << refused.error();
}

TEST_F(EdgeEngineTest, ReplyBodyIsCapped) {
  const std::string url = box_.endpoint() + "/infer";
  // A JSON string of exactly 64 bytes in all.
  const std::string at_limit = "\"" + std::string(62, 'x') + "\"";
  box_.script({200, at_limit});
  EXPECT_EQ(post(url, 64), json(std::string(62, 'x')));
  // 63 characters and two quotes make 65 bytes, one over the limit.
  box_.script({200, "\"" + std::string(63, 'x') + "\""});
  const auto over = post(url, 64);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("读取推理响应失败：")) << over.error();
  EXPECT_LT(over.error().size(), 200u) << "the cause should be short";

  // The default cap is the one the engine uses.
  box_.script({200, "\"" + std::string(kEdgeReplyLimit, 'x') + "\""});
  // The quotes put this body two bytes over the cap, and the engine reports no result instead of a
  // cut one.
  const auto outcome = run(box_.endpoint());
  EXPECT_EQ(outcome.status, "unavailable");
}

TEST_F(EdgeEngineTest, ReplyDecodedByItsCharset) {
  // "é" in Latin-1 is the one byte E9.
  box_.script({200, "[\"caf\xE9\"]", "application/json; charset=ISO-8859-1"});
  // The byte E9 must become UTF-8 before parsing, because E9 followed by a quote is not valid
  // UTF-8 and JSON text has to be.
  EXPECT_EQ(post(box_.endpoint() + "/infer"), json::array({"café"}));
  box_.script({200, "[\"caf\xC3\xA9\"]", "application/json"});
  EXPECT_EQ(post(box_.endpoint() + "/infer"), json::array({"café"}));
}

}  // namespace
}  // namespace hub::vision
