// A serial scale on a pseudo-terminal, streamed by the real ternvale-hub to two WebSocket
// connections that share one token.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "core/base/config_file.hpp"
#include "testing/pty_pair.hpp"
#include "testing/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::eventually;
using hub::app::test::RunningHub;
using json = nlohmann::json;

// Hang limit of every wait: far beyond what a loaded machine under ASan needs.
constexpr auto kHang = 60s;
// How long a connection must stay silent after the expected event to count as no duplicate.
constexpr auto kQuiet = 750ms;

// One connection; pushed events met while waiting for a reply are kept for later.
struct Peer {
  std::optional<hub::testing::SimpleWsClient> ws;
  std::string token;
  std::deque<json> events;
  int last_id = 0;

  // Sends the request and returns its id.
  std::expected<std::string, std::string> send(std::string_view action, json params) {
    std::string id = "q" + std::to_string(++last_id);
    json request{{"id", id}, {"action", action}, {"token", token}, {"params", std::move(params)}};
    if (auto sent = ws->send_text(request.dump()); !sent) return std::unexpected(sent.error());
    return id;
  }

  std::expected<json, std::string> call(std::string_view action, json params) {
    auto id = send(action, std::move(params));
    if (!id) return std::unexpected(id.error());
    return reply(*id);
  }

  // The reply with that id.
  std::expected<json, std::string> reply(std::string_view id) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    for (;;) {
      auto j = next_message(deadline);
      if (!j) return j;
      if (j->contains("event")) {
        events.push_back(std::move(*j));
      } else if ((*j)["id"] == id) {
        return j;
      }
    }
  }

  // The data of the next "scale.weight" within `limit`; other events are passed over.
  std::expected<json, std::string> next_weight(std::chrono::milliseconds limit) {
    while (!events.empty()) {
      json j = std::move(events.front());
      events.pop_front();
      if (j["event"] == "scale.weight") return j["data"];
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto j = next_message(deadline);
      if (!j) return j;
      if (j->value("event", "") == "scale.weight") return (*j)["data"];
    }
  }

 private:
  std::expected<json, std::string> next_message(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::unexpected("timed out");
    auto text = ws->recv_text(left);
    if (!text) return std::unexpected(text.error());
    return json::parse(*text);
  }
};

hub::base::ScaleEntry pty_scale(std::string id, const hub::testing::PtyPair& pty) {
  hub::base::ScaleEntry e;
  e.device_id = std::move(id);
  e.name = "Pty " + e.device_id;
  e.port = pty.slave_path();
  e.baud = 9600;
  e.protocol = "generic_ascii";
  e.family = "serial";
  return e;
}

json weight(std::string_view id, double grams, bool stable) {
  return {{"device_id", id}, {"weight_g", grams}, {"unit", "kg"}, {"stable", stable}};
}

class HubScaleStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scale_.ok() && silent_.ok());
    hub::base::HubConfig config;
    config.scales = {pty_scale("pty-1", scale_), pty_scale("pty-2", silent_)};
    // TempHome points APPDATA here too: the hub reads this file and fills in its identity.
    auto saved = hub::base::save_hub_config(config);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(hub_.start());
    for (Peer* p : {&a_, &b_}) {
      auto ws = hub::testing::SimpleWsClient::connect(hub_.port, 10s);
      ASSERT_TRUE(ws) << ws.error();
      p->ws.emplace(std::move(*ws));
    }
    const std::string token = hub_.pair(*a_.ws);
    ASSERT_EQ(token.size(), 64u);
    a_.token = b_.token = token;
    // A reply on each connection: both are past their start and listen to the hub's events.
    for (Peer* p : {&a_, &b_}) {
      auto list = p->call("scale.list", json::object());
      ASSERT_TRUE(list) << list.error();
      ASSERT_EQ((*list)["data"]["scales"].size(), 2u) << list->dump();
    }
  }

  // The state "scale.list" gives for the device on `p`.
  std::string listed_state(Peer& p, std::string_view id) {
    auto list = p.call("scale.list", json::object());
    if (!list) return list.error();
    for (const json& s : (*list)["data"]["scales"]) {
      if (s["device_id"] == id) return s["state"];
    }
    return "absent";
  }

  // Writes one frame and expects its reading exactly once on both connections.
  void expect_pushed_once(std::string_view frame, const json& expected) {
    ASSERT_TRUE(scale_.send(frame));
    for (Peer* p : {&a_, &b_}) {
      auto got = p->next_weight(kHang);
      ASSERT_TRUE(got) << got.error() << " waiting for " << expected.dump();
      EXPECT_EQ(*got, expected);
    }
    for (Peer* p : {&a_, &b_}) {
      auto extra = p->next_weight(kQuiet);
      EXPECT_FALSE(extra) << "pushed twice: " << extra->dump();
    }
  }

  hub::testing::PtyPair scale_;
  hub::testing::PtyPair silent_;
  RunningHub hub_;  // after the ptys: the hub lets go of the slaves before they close
  Peer a_;
  Peer b_;
};

TEST_F(HubScaleStream, OneStartReachesEveryConnectionAndRestartsPushOncePerReading) {
  EXPECT_EQ(listed_state(b_, "pty-1"), "unknown");
  auto started = a_.call("scale.stream.start", {{"device_id", "pty-1"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ((*started)["data"], (json{{"streaming", true}})) << started->dump();
  EXPECT_EQ(listed_state(b_, "pty-1"), "ready");
  expect_pushed_once("ST,GS,+0001.25kg\r\n", weight("pty-1", 1250.0, true));

  // The streamed scale holds its reading: a read answers with it well within its limit.
  auto read = b_.call("scale.read", {{"device_id", "pty-1"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE((*read)["ok"].get<bool>()) << read->dump();
  EXPECT_EQ((*read)["data"], (json{{"weight_g", 1250.0}, {"unit", "kg"}, {"stable", true}}));

  auto stopped = a_.call("scale.stream.stop", {{"device_id", "pty-1"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["data"], (json{{"streaming", false}}));
  ASSERT_TRUE(eventually([&] { return listed_state(b_, "pty-1") == "unknown"; }));

  started = a_.call("scale.stream.start", {{"device_id", "pty-1"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE((*started)["ok"].get<bool>()) << started->dump();
  // A new session broadcasts its first reading even when it equals the last one before.
  expect_pushed_once("ST,GS,+0001.25kg\r\n", weight("pty-1", 1250.0, true));
  expect_pushed_once("US,GS,+0002.50kg\r\n", weight("pty-1", 2500.0, false));

  // A second start from the other connection shares the stream: still one push per reading.
  started = b_.call("scale.stream.start", {{"device_id", "pty-1"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE((*started)["ok"].get<bool>()) << started->dump();
  expect_pushed_once("ST,GS,+0002.50kg\r\n", weight("pty-1", 2500.0, true));
  // The same tenth of a gram again is no change: nothing is pushed.
  ASSERT_TRUE(scale_.send("ST,GS,+0002.50kg\r\n"));
  expect_pushed_once("ST,GS,+0003.00kg\r\n", weight("pty-1", 3000.0, true));

  // One stop of the two starts keeps the stream going.
  stopped = b_.call("scale.stream.stop", {{"device_id", "pty-1"}});
  ASSERT_TRUE(stopped) << stopped.error();
  expect_pushed_once("ST,GS,+0000.10kg\r\n", weight("pty-1", 100.0, true));
}

TEST_F(HubScaleStream, ReadOfASilentScaleTimesOutAfterItsLimit) {
  const auto begin = std::chrono::steady_clock::now();
  auto read = a_.call("scale.read", {{"device_id", "pty-2"}, {"timeout_ms", 800}});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["error"]["code"], "SCALE_TIMEOUT") << read->dump();
  EXPECT_EQ((*read)["error"]["message"], "电子秤没有回应：请确认秤已开机、线已插好，再重试");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 30s);  // bounded by the limit, not by the hang limit of the client
  EXPECT_EQ(listed_state(b_, "pty-2"), "unknown");  // the read closed it again
}

TEST_F(HubScaleStream, ReadOfAClosedScaleWaitsForTheFirstFrame) {
  // The read opens the scale; the frame is written once the scale shows as open.
  auto id = a_.send("scale.read", {{"device_id", "pty-1"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return listed_state(b_, "pty-1") == "ready"; }));
  ASSERT_TRUE(scale_.send("ST,GS,+0004.20kg\r\n"));
  auto reply = a_.reply(*id);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["data"], (json{{"weight_g", 4200.0}, {"unit", "kg"}, {"stable", true}}));
}

}  // namespace
