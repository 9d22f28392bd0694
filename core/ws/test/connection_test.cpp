// One connection over real loopback sockets: handshake outcomes, requests, events, limits and
// what the connection releases when it ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ws/hub_event.hpp"
#include "core/ws/test/net_support.hpp"
#include "testing/hang_limit.hpp"
#include "testing/wait_until.hpp"

namespace hub::ws::test {
namespace {

namespace asio = boost::asio;
using hub::testing::SimpleWsClient;
using hub::testing::WsMessage;
using hub::testing::WsOpcode;
using nlohmann::json;

constexpr std::string_view kInfo = R"({"id":"i1","action":"hub.info"})";
// The dispatcher's line for a request it has begun to handle.
constexpr std::string_view kInfoHandled = "info WS 请求：action=hub.info";

std::string info_request(std::string_view id) {
  return fmt::format(R"({{"id":"{}","action":"hub.info"}})", id);
}

HubEvent tick(int n) { return HubEvent("test.tick", fmt::format(R"({{"n":{}}})", n)); }

// The reply to a request whose id is `id`, parsed; null when none came.
json reply(SimpleWsClient& client, std::string_view id, std::string_view text) {
  auto r = client.request(id, text);
  EXPECT_TRUE(r) << r.error();
  return r ? json::parse(*r) : json();
}

// The next message, which must be a text message, parsed.
json next_text(SimpleWsClient& client) {
  auto m = client.next();
  if (!m || m->kind != WsMessage::Kind::Text) {
    ADD_FAILURE() << "no text message: " << (m ? m->payload : m.error());
    return json();
  }
  return json::parse(m->payload);
}

// One text message of 'a's sent as frames of the given sizes. The server may stop reading in the
// middle, so a send can fail.
void send_fragments(SimpleWsClient& client, const std::vector<std::size_t>& sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const WsOpcode op = i == 0 ? WsOpcode::Text : WsOpcode::Continuation;
    if (!client.send_frame(op, std::string(sizes[i], 'a'), i + 1 == sizes.size())) return;
  }
}

asio::awaitable<Response> fail(std::string id) {
  throw std::runtime_error("坏了");
  co_return ws_reply_ok(id, nullptr);
}

class Connection : public LoopbackFixture {
 protected:
  void SetUp() override {
    table().add("test.fail", TokenRule::Open,
                [](const ActionContext& c) { return fail(c.request.id); });
    port_ = start();
    ASSERT_NE(port_, 0);
  }

  std::uint16_t port_ = 0;
};

TEST_F(Connection, AnswersHubInfoAndPairsThroughTheSocket) {
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();

  const json info = reply(*client, "i1", kInfo);
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["data"]["app"], kAppId);
  EXPECT_EQ(info["data"]["version"], kVersion);

  const json pair = reply(*client, "p", pair_request(kCode));
  EXPECT_EQ(pair["ok"], true) << pair.dump();
  EXPECT_EQ(pair["data"]["token"].get<std::string>().size(), 64u);

  EXPECT_EQ(ws_log_.count("info WS 握手成功（127.0.0.1:"), 1u);
}

TEST_F(Connection, AnswersMalformedAndUnknownRequestsAndGoesOn) {
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();

  const json bad = reply(*client, "", "this is not json");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"]["code"], "BAD_REQUEST");
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("JSON 解析失败: "));

  const json unpaired = reply(*client, "u", R"({"id":"u","action":"hub.nothing"})");
  EXPECT_EQ(unpaired["error"]["code"], "INVALID_TOKEN");

  const std::string token = reply(*client, "p", pair_request(kCode))["data"]["token"];
  const json unknown = reply(
      *client, "u2", fmt::format(R"({{"id":"u2","action":"hub.nothing","token":"{}"}})", token));
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(unknown["error"]["message"], "未知 action: hub.nothing");

  EXPECT_EQ(reply(*client, "i1", kInfo)["ok"], true);
}

TEST_F(Connection, AFailingActionAnswersInternalAndTheConnectionGoesOn) {
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();
  const json failed = reply(*client, "f", R"({"id":"f","action":"test.fail"})");
  EXPECT_EQ(failed["error"]["code"], "INTERNAL");
  EXPECT_EQ(failed["error"]["message"], "请求处理异常: 坏了");
  EXPECT_EQ(reply(*client, "i1", kInfo)["ok"], true);
}

TEST_F(Connection, RepliesInRequestOrderWhileTheFirstWaits) {
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_EQ(reply(*client, "i1", kInfo)["ok"], true);
  {
    // hub.info waits for the configuration; the malformed text behind it needs nothing.
    auto config = config_.write_blocking();
    ASSERT_TRUE(client->send_text(info_request("first")));
    ASSERT_TRUE(ws_log_.wait_for(kInfoHandled, 2));
    ASSERT_TRUE(client->send_text("{"));
  }
  EXPECT_EQ(next_text(*client)["id"], "first");
  EXPECT_EQ(next_text(*client)["id"], "");
}

TEST_F(Connection, PushesEventsToEveryConnectionInOrder) {
  std::vector<SimpleWsClient> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = SimpleWsClient::connect(port_);
    ASSERT_TRUE(c) << c.error();
    // Answered means subscribed: events from here on reach it.
    ASSERT_EQ(reply(*c, "i1", kInfo)["ok"], true);
    clients.push_back(std::move(*c));
  }
  const HubEvent first = tick(1);
  const HubEvent second("test.other", R"({"job_id":"job-1"})");
  events_.publish(first);
  events_.publish(second);
  for (auto& c : clients) {
    const auto a = c.next();
    const auto b = c.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->payload, first.text());
    EXPECT_EQ(b->payload, second.text());
  }
}

// Answers with the io threads its request was handled on, before and after a hop through the
// executor's queue.
asio::awaitable<Response> threads_of(std::string id) {
  const auto before = std::this_thread::get_id();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const auto after = std::this_thread::get_id();
  co_return ws_reply_ok(id, json{fmt::format("{}", std::hash<std::thread::id>{}(before)),
                                 fmt::format("{}", std::hash<std::thread::id>{}(after))});
}

// Two io threads, each with its own io_context, connections placed on them in turn.
class ShardedConnections : public LoopbackFixture {
 protected:
  ShardedConnections() : LoopbackFixture(2, rt::IoContexts::PerThread) {}
  void SetUp() override {
    table().add("test.threads", TokenRule::Open,
                [](const ActionContext& c) { return threads_of(c.request.id); });
    WsServiceOptions options;
    options.connection_executor = [this] { return runtime_.next_executor(); };
    port_ = start(false, options);
    ASSERT_NE(port_, 0);
  }
  std::uint16_t port_ = 0;
};

TEST_F(ShardedConnections, EachConnectionStaysOnOneThreadAndEventsReachAll) {
  constexpr int kClients = 4;
  std::vector<SimpleWsClient> clients;
  std::vector<std::set<std::string>> seen(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto c = SimpleWsClient::connect(port_);
    ASSERT_TRUE(c) << c.error();
    clients.push_back(std::move(*c));
  }
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kClients; ++i) {
      const json r = reply(clients[i], "t", R"({"id":"t","action":"test.threads"})");
      ASSERT_EQ(r["ok"], true) << r.dump();
      for (const auto& t : r["data"]) seen[i].insert(t.get<std::string>());
    }
  }
  std::set<std::string> all;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(seen[i].size(), 1u) << "connection " << i << " was served on several threads";
    all.insert(seen[i].begin(), seen[i].end());
  }
  EXPECT_EQ(all.size(), 2u) << "the connections were not spread over both threads";

  // Published from a thread of neither context, an event reaches the connections of both.
  const HubEvent event = tick(7);
  events_.publish(event);
  for (auto& c : clients) {
    const auto m = c.next();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->payload, event.text());
  }
  for (auto& c : clients) EXPECT_TRUE(c.close());
  EXPECT_TRUE(wait_until_no_receivers());
}

TEST_F(Connection, ALaggingConnectionSkipsToTheNewest64Events) {
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_EQ(reply(*client, "i1", kInfo)["ok"], true);
  {
    auto config = config_.write_blocking();
    ASSERT_TRUE(client->send_text(info_request("slow")));
    // "slow" is being handled (waiting for the configuration) before any event is published.
    ASSERT_TRUE(ws_log_.wait_for(kInfoHandled, 2));
    for (int i = 0; i < 100; ++i) events_.publish(tick(i));
  }
  EXPECT_EQ(next_text(*client)["id"], "slow");
  for (int i = 36; i < 100; ++i) EXPECT_EQ(next_text(*client)["data"]["n"], i);
  // Nothing older follows, and the connection goes on.
  ASSERT_TRUE(client->send_text(kInfo));
  EXPECT_EQ(next_text(*client)["id"], "i1");
}

TEST_F(Connection, AnswersPingsAndIgnoresBinaryMessages) {
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send_frame(WsOpcode::Ping, "p"));
  ASSERT_TRUE(client->send_frame(WsOpcode::Binary, R"({"id":"b","action":"hub.info"})"));
  ASSERT_TRUE(client->send_text(kInfo));
  EXPECT_EQ(next_text(*client)["id"], "i1");
  EXPECT_EQ(client->pongs(), 1u);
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

// A client that drops the connection right after its Close ended normally, however our answer
// to the Close fared.
TEST_F(Connection, ADropRightAfterTheClientsCloseIsANormalEnd) {
  for (int round = 0; round < 20; ++round) {
    clock_.advance(60s);  // a new minute: the handshake line is not held back
    RawClient raw(port_);
    ASSERT_TRUE(raw.send(std::string(kUpgradeRequest) + std::string(kClientClose)));
    // Unread bytes (our 101) are still queued: the close resets the connection.
    raw.close();
    ASSERT_TRUE(ws_log_.wait_for("info WS 握手成功（127.0.0.1:", round + 1));
    ASSERT_TRUE(wait_until_no_receivers());
  }
  EXPECT_EQ(ws_log_.count("WS 连接处理结束"), 0u) << ws_log_.text();
}

TEST_F(Connection, FramesSentRightBehindTheRequestHeadAreServed) {
  RawClient raw(port_);
  ASSERT_TRUE(raw.send(std::string(kUpgradeRequest) +
                       hub::testing::ws_frame(WsOpcode::Text, R"({"id":"e","action":"hub.info"})") +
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

const base::DiagEvent kHandshakeEvent = base::diag_event_warning(
    "ws", "WS_HANDSHAKE_FAILED", "WS 握手失败（请求不符合 WebSocket 升级要求）");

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
    ASSERT_TRUE(diag_.wait_for_events(1));
    EXPECT_EQ(diag_.events(), std::vector<base::DiagEvent>{kHandshakeEvent});
  } else {
    ASSERT_TRUE(ws_log_.wait_for("——裸 TCP 连接，非 WebSocket 客户端（多为端口探测/连通性检查）"));
    EXPECT_TRUE(diag_.events().empty());
  }
  EXPECT_EQ(ws_log_.count(c.logged), 1u) << ::testing::PrintToString(ws_log_.lines());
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
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A page looping requests at the port leaves a burst of lines (and handshake events) a minute,
// then one line with the count of those held back.
struct StrangersBurst {
  const char* name;
  std::string bytes;
  const char* line;
  const char* kind;
  bool events;
  friend void PrintTo(const StrangersBurst& c, std::ostream* os) { *os << c.name; }
};

class StrangersBursts : public Connection, public ::testing::WithParamInterface<StrangersBurst> {
 protected:
  // Each peer waits for the hub to close, so the wait below sees every connection counted.
  void connect_times(int n) {
    for (int i = 0; i < n; ++i) {
      RawClient raw(port_);
      ASSERT_TRUE(raw.send(GetParam().bytes));
      ASSERT_TRUE(raw.read_to_end().has_value());
    }
    ASSERT_TRUE(hub::testing::wait_until([&] { return server()->live_connections() == 0; },
                                         kHangLimit, 5ms));
  }
};

TEST_P(StrangersBursts, AreHeldToABurstAMinute) {
  const StrangersBurst& c = GetParam();
  connect_times(30);
  EXPECT_EQ(ws_log_.count(c.line), 10u) << ws_log_.text();
  EXPECT_EQ(diag_.events().size(), c.events ? 10u : 0u);

  clock_.advance(60s);
  connect_times(1);
  EXPECT_EQ(ws_log_.count(c.line), 11u);
  EXPECT_EQ(ws_log_.count(fmt::format("限流：上一个 60 秒内另有 20 条「{}」未记录", c.kind)), 1u)
      << ws_log_.text();
  EXPECT_EQ(diag_.events().size(), c.events ? 11u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StrangersBursts,
    ::testing::Values(StrangersBurst{"not_http",
                                     std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9) +
                                         "\r\n\r\n",
                                     "WS 连接未发任何请求即断开（", "WS 裸 TCP 连接", false},
                      StrangersBurst{"plain_get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                     "warning WS 握手失败（", "WS 握手失败", true},
                      StrangersBurst{"upgraded_then_closed",
                                     std::string(kUpgradeRequest) + std::string(kClientClose),
                                     "info WS 握手成功（", "WS 握手成功", false},
                      StrangersBurst{"upgraded_then_garbage",
                                     std::string(kUpgradeRequest) + std::string("\x81\x05hello", 7),
                                     "warning WS 连接处理结束（", "WS 连接处理结束", false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

class SlowHandshake : public LoopbackFixture {};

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
  EXPECT_TRUE(diag_.events().empty());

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
  ASSERT_TRUE(diag_.wait_for_events(1));
  EXPECT_EQ(diag_.events(), std::vector<base::DiagEvent>{kHandshakeEvent});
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
  auto client = SimpleWsClient::connect(port_);
  ASSERT_TRUE(client) << client.error();
  ASSERT_EQ(reply(*client, "i1", kInfo)["ok"], true);
  send_fragments(*client, c.frames);
  const auto m = client->next();
  if (c.error == nullptr) {
    ASSERT_TRUE(m && m->kind == WsMessage::Kind::Text) << (m ? m->payload : m.error());
    EXPECT_EQ(json::parse(m->payload)["error"]["code"], "BAD_REQUEST");
    return;
  }
  EXPECT_FALSE(m && m->kind == WsMessage::Kind::Text);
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
    [](const auto& test_info) { return std::string(test_info.param.name); });

// True once `done` holds, asked every millisecond; false after the hang limit.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + hub::testing::kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Messages being read count against one limit over all connections: past it the connection is
// closed, and what every message held is given back once it is answered.
TEST_F(LoopbackFixture, MessageMemoryIsBoundedOverAllConnectionsAndGivenBack) {
  WsServiceOptions options;
  options.message_memory_limit = 8u << 20;
  const std::uint16_t port = start(false, options);
  ASSERT_NE(port, 0);
  auto big = SimpleWsClient::connect(port);
  auto other = SimpleWsClient::connect(port);
  ASSERT_TRUE(big && other);
  // 3 MiB fits: answered (not a request), and nothing stays counted afterwards.
  const std::string padded =
      R"({"id":"p","action":"hub.info","params":{"x":")" + std::string(3u << 20, 'x') + R"("}})";
  ASSERT_EQ(reply(*big, "p", padded)["ok"], true);
  // Given back once the reply is out (a moment after the client has it).
  EXPECT_TRUE(eventually([&] { return server()->message_memory() == 0; }));
  // 12 MiB does not: that connection ends with a warning, the other goes on.
  send_fragments(*big, {4u << 20, 4u << 20, 4u << 20});
  ASSERT_TRUE(ws_log_.wait_for("消息占用内存超过上限"));
  EXPECT_EQ(ws_log_.count("warning WS 连接处理结束（127.0.0.1:"), 1u);
  EXPECT_EQ(reply(*other, "i1", kInfo)["ok"], true);
  EXPECT_TRUE(eventually([&] { return server()->message_memory() == 0; }));
}

// A per-connection record that counts its own end.
template <int Tag>
struct Record {
  explicit Record(std::shared_ptr<std::atomic<int>> c) : ended(std::move(c)) {}
  ~Record() { ++*ended; }
  std::shared_ptr<std::atomic<int>> ended;
};

asio::awaitable<Response> kept(std::string id) { co_return ws_reply_ok(id, nullptr); }

struct Ending {
  const char* name;
  void (*end)(SimpleWsClient&);
  bool warns;
  friend void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }
};

class ScopeAtTheEnd : public LoopbackFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(ScopeAtTheEnd, RecordsAreDestroyedOnceHowEverTheConnectionEnds) {
  const Ending& c = GetParam();
  auto from_upgrade = std::make_shared<std::atomic<int>>(0);
  auto from_request = std::make_shared<std::atomic<int>>(0);
  // A request keeps a record in its connection's scope; asked again, it finds the same one.
  table().add("test.keep", TokenRule::Open, [from_request](const ActionContext& ctx) {
    ctx.connection.get<Record<1>>([&] { return std::make_shared<Record<1>>(from_request); });
    return kept(ctx.request.id);
  });
  WsServiceOptions options;
  options.on_upgrade = [from_upgrade](ConnectionScope& scope) {
    scope.get<Record<0>>([&] { return std::make_shared<Record<0>>(from_upgrade); });
  };
  const std::uint16_t port = start(false, options);
  ASSERT_NE(port, 0);

  auto client = SimpleWsClient::connect(port);
  ASSERT_TRUE(client) << client.error();
  for (const char* id : {"k1", "k2"}) {
    EXPECT_EQ(reply(*client, id, fmt::format(R"({{"id":"{}","action":"test.keep"}})", id))["ok"],
              true);
  }
  EXPECT_EQ(from_upgrade->load(), 0);
  EXPECT_EQ(from_request->load(), 0);
  c.end(*client);
  ASSERT_TRUE(wait_until_no_receivers());
  if (c.warns) {
    ASSERT_TRUE(ws_log_.wait_for("warning WS 连接处理结束（127.0.0.1:"));
  }

  EXPECT_EQ(from_upgrade->load(), 1);
  EXPECT_EQ(from_request->load(), 1);
  EXPECT_EQ(ws_log_.count("warning WS 连接处理结束（127.0.0.1:"), c.warns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScopeAtTheEnd,
    ::testing::Values(Ending{"close_message", [](SimpleWsClient& c) { (void)c.close(); }, false},
                      Ending{"dropped_socket", [](SimpleWsClient& c) { c.drop(); }, false},
                      Ending{"oversized_frame",
                             [](SimpleWsClient& c) { send_fragments(c, {(32u << 20) + 1}); },
                             true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace hub::ws::test
