// One connection over real loopback sockets: handshake outcomes, requests, events, limits and
// what the connection releases when it ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/scale/scale_engine.hpp"
#include "core/ws/hub_event.hpp"
#include "core/ws/test/net_support.hpp"

namespace hub::ws::test {
namespace {

using nlohmann::json;

constexpr std::string_view kInfo = R"({"id":"i1","action":"hub.info"})";
// The dispatcher's line for a request it has begun to handle.
constexpr std::string_view kInfoHandled = "info WS 请求：action=hub.info";

std::string info_request(std::string_view id) {
  return fmt::format(R"({{"id":"{}","action":"hub.info"}})", id);
}

HubEvent weight_event(double grams) { return HubEvent(ScaleWeight{"scale-1", grams, "g", true}); }

class Connection : public HubNetFixture {
 protected:
  void SetUp() override {
    port_ = start();
    ASSERT_NE(port_, 0);
  }

  std::uint16_t port_ = 0;
};

TEST_F(Connection, AnswersHubInfoAndPairsThroughTheSocket) {
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();

  const json info = json::parse(client.request(kInfo));
  EXPECT_EQ(info["id"], "i1");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["data"]["app"], kAppId);
  EXPECT_TRUE(info["data"]["version"].is_string());

  const json pair = json::parse(client.request(
      fmt::format(R"({{"id":"p","action":"hub.pair","params":{{"code":"{}"}}}})", kPairingCode)));
  EXPECT_EQ(pair["ok"], true) << pair.dump();
  EXPECT_EQ(pair["data"]["token"].get<std::string>().size(), 64u);

  EXPECT_EQ(ws_log_.count("info WS 握手成功（127.0.0.1:"), 1u);
}

TEST_F(Connection, AnswersMalformedAndUnknownRequestsAndGoesOn) {
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();

  const json bad = json::parse(client.request("this is not json"));
  EXPECT_EQ(bad["id"], "");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"]["code"], "BAD_REQUEST");
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("JSON 解析失败: "));

  const json unpaired = json::parse(client.request(R"({"id":"u","action":"hub.nothing"})"));
  EXPECT_EQ(unpaired["id"], "u");
  EXPECT_EQ(unpaired["error"]["code"], "INVALID_TOKEN");

  const json pair = json::parse(client.request(
      fmt::format(R"({{"id":"p","action":"hub.pair","params":{{"code":"{}"}}}})", kPairingCode)));
  const std::string token = pair["data"]["token"];
  const json unknown = json::parse(
      client.request(fmt::format(R"({{"id":"u2","action":"hub.nothing","token":"{}"}})", token)));
  EXPECT_EQ(unknown["id"], "u2");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(unknown["error"]["message"], "未知 action: hub.nothing");

  EXPECT_EQ(json::parse(client.request(kInfo))["ok"], true);
}

TEST_F(Connection, RepliesInRequestOrderWhileTheFirstWaits) {
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_EQ(json::parse(client.request(kInfo))["ok"], true);
  {
    // hub.info waits for the configuration; the malformed text behind it needs nothing.
    auto config = write_hub_config_blocking(*state_);
    ASSERT_TRUE(client.send_text(info_request("first")));
    ASSERT_TRUE(ws_log_.wait_for(kInfoHandled, 2));
    ASSERT_TRUE(client.send_text("{"));
  }
  EXPECT_EQ(json::parse(client.next().text)["id"], "first");
  EXPECT_EQ(json::parse(client.next().text)["id"], "");
}

TEST_F(Connection, PushesEventsToEveryConnectionInOrder) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(port_));
    ASSERT_TRUE(clients.back()->ok()) << clients.back()->error();
    // Answered means subscribed: events from here on reach it.
    ASSERT_EQ(json::parse(clients.back()->request(kInfo))["ok"], true);
  }
  const HubEvent first = weight_event(12.5);
  const HubEvent second(JobCompleted{"job-1", true, std::nullopt, "printed", "4x6"});
  ASSERT_TRUE(state_->events.send(first));
  ASSERT_TRUE(state_->events.send(second));
  for (auto& c : clients) {
    const Message a = c->next();
    const Message b = c->next();
    EXPECT_EQ(a.text, serialize_hub_event(first));
    EXPECT_EQ(b.text, serialize_hub_event(second));
  }
}

TEST_F(Connection, ALaggingConnectionSkipsToTheNewest64Events) {
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_EQ(json::parse(client.request(kInfo))["ok"], true);
  {
    auto config = write_hub_config_blocking(*state_);
    ASSERT_TRUE(client.send_text(info_request("slow")));
    // "slow" is being handled (waiting for the configuration) before any event is sent.
    ASSERT_TRUE(ws_log_.wait_for(kInfoHandled, 2));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(state_->events.send(weight_event(i)));
  }
  EXPECT_EQ(json::parse(client.next().text)["id"], "slow");
  for (int i = 36; i < 100; ++i) {
    const json event = json::parse(client.next().text);
    EXPECT_EQ(event["data"]["weight_g"], i);
  }
  // Nothing older follows, and the connection goes on.
  EXPECT_EQ(json::parse(client.request(kInfo))["id"], "i1");
}

TEST_F(Connection, AnswersPingsAndIgnoresBinaryMessages) {
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.ping());
  ASSERT_TRUE(client.send_binary(R"({"id":"b","action":"hub.info"})"));
  EXPECT_EQ(json::parse(client.request(kInfo))["id"], "i1");
  EXPECT_TRUE(client.pong_seen());
}

TEST_F(Connection, UpgradesWithoutHostAndAnswersWithTheStandardHeadersOnly) {
  RawClient raw(port_);
  ASSERT_TRUE(raw.send(kUpgradeRequest));
  ASSERT_TRUE(ws_log_.wait_for("info WS 握手成功（127.0.0.1:"));
  // Our Close ends the connection, so the whole answer can be read to its end.
  ASSERT_TRUE(raw.send(kClientClose));
  const auto answer = raw.read_to_end();
  ASSERT_TRUE(answer.has_value());
  const std::string head = answer->substr(0, answer->find("\r\n\r\n") + 4);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(Connection, FramesSentRightBehindTheRequestHeadAreServed) {
  RawClient raw(port_);
  ASSERT_TRUE(raw.send(std::string(kUpgradeRequest) +
                       client_text_frame(R"({"id":"e","action":"hub.info"})") +
                       std::string(kClientClose)));
  const auto answer = raw.read_to_end();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("id":"e","ok":true)"), std::string::npos);
}

struct HandshakeFailure {
  const char* name;
  std::string bytes;  // sent, then the client waits for the server to close
  bool warn;          // a request head was read: WARN line and a diagnostic event
  const char* logged;
  friend void PrintTo(const HandshakeFailure& c, std::ostream* os) { *os << c.name; }
};

class HandshakeFailures : public Connection,
                          public ::testing::WithParamInterface<HandshakeFailure> {};

TEST_P(HandshakeFailures, CloseWithoutAnswerAndLogWhatWasRead) {
  const HandshakeFailure& c = GetParam();
  RawClient raw(port_);
  if (c.bytes.empty()) {
    raw.close();
  } else {
    ASSERT_TRUE(raw.send(c.bytes));
    const auto answer = raw.read_to_end();
    ASSERT_TRUE(answer.has_value()) << "the server kept the connection open";
    EXPECT_EQ(*answer, "") << "no HTTP answer";
  }

  if (c.warn) {
    ASSERT_TRUE(ws_log_.wait_for("warning WS 握手失败（127.0.0.1:"));
    ASSERT_TRUE(diag_log_.wait_for("WS_HANDSHAKE_FAILED"));
  } else {
    ASSERT_TRUE(ws_log_.wait_for("——裸 TCP 连接，非 WebSocket 客户端（多为端口探测/连通性检查）"));
  }
  EXPECT_EQ(ws_log_.count(c.logged), 1u) << ::testing::PrintToString(ws_log_.lines());
  EXPECT_EQ(diag_log_.count("WS_HANDSHAKE_FAILED"), c.warn ? 1u : 0u);
  EXPECT_EQ(ws_log_.count("WS 握手成功"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailures,
    ::testing::Values(
        HandshakeFailure{"bare_tcp", "", false, "info WS 连接未发任何请求即断开（127.0.0.1:"},
        HandshakeFailure{"not_http",
                         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9) + "\r\n\r\n", false,
                         "info WS 连接未发任何请求即断开（127.0.0.1:"},
        HandshakeFailure{"plain_get",
                         "GET /index.html HTTP/1.1\r\nHost: x\r\nOrigin: http://a.b\r\n\r\n", true,
                         "，收到请求：method=GET uri=/index.html upgrade=None "
                         "origin=Some(\"http://a.b\")）: "},
        HandshakeFailure{
            "old_version",
            "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
            true, "upgrade=Some(\"websocket\") origin=None）: Sec-WebSocket-Version is not 13"},
        HandshakeFailure{
            "post",
            "POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Content-Length: 2\r\n\r\nab",
            true, "method=POST uri=/ upgrade=Some(\"websocket\")"}),
    [](const auto& info) { return std::string(info.param.name); });

class SlowHandshake : public HubNetFixture {};

TEST_F(SlowHandshake, ExpiresAsABareConnectionOrAFailedUpgrade) {
  WsServiceOptions options;
  options.handshake_limit = 200ms;
  const std::uint16_t port = start(false, options);
  ASSERT_NE(port, 0);

  // Half a head: nothing counts as read.
  RawClient partial(port);
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nUpgr"));
  const auto first = partial.read_to_end();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "");
  ASSERT_TRUE(ws_log_.wait_for("info WS 连接未发任何请求即断开（127.0.0.1:"));
  EXPECT_EQ(ws_log_.count("did not complete within 200 ms"), 1u);

  // A whole head with a body that never comes: the summary shows, and the event is raised.
  RawClient stalled(port);
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nContent-Length: 9\r\n\r\n"));
  const auto second = stalled.read_to_end();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "");
  ASSERT_TRUE(ws_log_.wait_for("warning WS 握手失败（127.0.0.1:"))
      << ::testing::PrintToString(ws_log_.lines());
  EXPECT_EQ(ws_log_.count("upgrade=Some(\"websocket\") origin=None）: the opening handshake did "
                          "not complete within 200 ms"),
            1u);
  ASSERT_TRUE(diag_log_.wait_for("WS_HANDSHAKE_FAILED"));
}

struct Oversize {
  const char* name;
  std::vector<std::size_t> frames;
  const char* error;  // nullptr: accepted
  friend void PrintTo(const Oversize& c, std::ostream* os) { *os << c.name; }
};

class OversizedInput : public Connection, public ::testing::WithParamInterface<Oversize> {};

TEST_P(OversizedInput, EndsTheConnectionWithAWarning) {
  const Oversize& c = GetParam();
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_EQ(json::parse(client.request(kInfo))["ok"], true);
  // The server may stop reading in the middle: the send can fail.
  client.send_fragments(c.frames);
  const Message m = client.next();
  if (c.error == nullptr) {
    ASSERT_EQ(m.kind, MessageKind::Text) << m.text;
    EXPECT_EQ(json::parse(m.text)["error"]["code"], "BAD_REQUEST");
    return;
  }
  EXPECT_NE(m.kind, MessageKind::Text);
  ASSERT_TRUE(ws_log_.wait_for("warning WS 连接处理结束（127.0.0.1:"));
  EXPECT_EQ(ws_log_.count(c.error), 1u) << ::testing::PrintToString(ws_log_.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizedInput,
    ::testing::Values(
        Oversize{
            "frame_over_32_mib", {(32u << 20) + 1}, "WebSocket frame larger than the 32 MiB limit"},
        Oversize{"message_over_64_mib",
                 {30u << 20, 30u << 20, 5u << 20},
                 "The WebSocket message exceeded the locally configured limit"},
        Oversize{"frame_of_32_mib_in_a_message_of_64", {32u << 20, 32u << 20}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct Ending {
  const char* name;
  void (*end)(WsClient&);
  bool warns;
  friend void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }
};

class StreamsAtTheEnd : public HubNetFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(StreamsAtTheEnd, AreReleasedOncePerStartHowEverTheConnectionEnds) {
  const Ending& c = GetParam();
  // The connection started "scale-a" twice and "scale-b" once; others hold "scale-a" and
  // "scale-c" too.
  auto seed = [&](const char* id, std::uint64_t starts) {
    std::lock_guard lock(state_->scale_streams_mu);
    state_->scale_streams[id] =
        ScaleStreamEntry{std::make_unique<scale::ScaleSubscription>(), starts, {}};
  };
  seed("scale-a", 3);
  seed("scale-b", 1);
  seed("scale-c", 1);
  WsServiceOptions options;
  options.on_upgrade = [](const std::shared_ptr<ConnectionStreams>& streams) {
    std::lock_guard lock(streams->mu);
    streams->device_ids = {"scale-a", "scale-b", "scale-a"};
  };
  const std::uint16_t port = start(false, options);
  ASSERT_NE(port, 0);

  WsClient client(port);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_EQ(json::parse(client.request(kInfo))["ok"], true);
  c.end(client);
  ASSERT_TRUE(wait_until_no_receivers());

  EXPECT_EQ(ws_log_.count("warning WS 连接处理结束（127.0.0.1:"), c.warns ? 1u : 0u);
  std::lock_guard lock(state_->scale_streams_mu);
  ASSERT_TRUE(state_->scale_streams.contains("scale-a"));
  EXPECT_EQ(state_->scale_streams.at("scale-a").starts, 1u);
  EXPECT_FALSE(state_->scale_streams.contains("scale-b"));
  ASSERT_TRUE(state_->scale_streams.contains("scale-c"));
  EXPECT_EQ(state_->scale_streams.at("scale-c").starts, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamsAtTheEnd,
    ::testing::Values(Ending{"close_message", [](WsClient& c) { c.close(); }, false},
                      Ending{"dropped_socket", [](WsClient& c) { c.drop(); }, false},
                      Ending{"oversized_frame",
                             [](WsClient& c) { c.send_fragments({(32u << 20) + 1}); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hub::ws::test
