#include "core/ws/actions_scale.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/serial.hpp"
#include "core/ws/test/printer_test_support.hpp"
#include "testing/pty_pair.hpp"

namespace hub::ws::test {
namespace {

using json = nlohmann::json;
using hub::testing::PtyPair;

constexpr std::string_view kNotFound = "找不到这台电子秤，请先在 Lumarok 里添加这台秤";
constexpr std::string_view kLimitText = "同时使用的电子秤已达上限（4 台），请先关掉不用的秤";

base::ScaleEntry scale_entry(std::string id, std::string port) {
  base::ScaleEntry e;
  e.device_id = std::move(id);
  e.name = "Scale " + e.device_id;
  e.port = std::move(port);
  e.protocol = "generic_ascii";
  return e;
}

TEST(ScaleReadLimit, NonNegativeIntegersClampedElseFiveSeconds) {
  struct Case {
    const char* params;
    long long ms;
  };
  const Case cases[] = {
      {R"({})", 5000},
      {R"({"timeout_ms":0})", 500},
      {R"({"timeout_ms":100})", 500},
      {R"({"timeout_ms":500})", 500},
      {R"({"timeout_ms":2000})", 2000},
      {R"({"timeout_ms":60000})", 30000},
      {R"({"timeout_ms":"2000"})", 5000},
      {R"({"timeout_ms":1500.5})", 5000},
      {R"({"timeout_ms":-1})", 5000},
      {R"({"timeout_ms":null})", 5000},
      {R"([])", 5000},
  };
  for (const Case& c : cases) {
    Request r;
    r.params = json::parse(c.params);
    EXPECT_EQ(scale_read_limit(r).count(), c.ms) << c.params;
  }
  EXPECT_EQ(scale_read_limit(Request{}).count(), 5000);
}

class ScaleActions : public PrinterFixture {
 protected:
  void SetUp() override {
    PrinterFixture::SetUp();
    write_hub_config_blocking(*state_)->scales = {scale_entry("a", pty_.slave_path()),
                                                  scale_entry("b", other_.slave_path())};
  }
  ~ScaleActions() override {
    // Streams hold scales open; their readers end once the state lets go.
    std::lock_guard lock(state_->scale_streams_mu);
    state_->scale_streams.clear();
  }

  std::uint64_t starts_of(std::string_view id) {
    std::lock_guard lock(state_->scale_streams_mu);
    auto it = state_->scale_streams.find(id);
    return it == state_->scale_streams.end() ? 0 : it->second.starts;
  }
  bool open(std::string_view id) { return scale::scale_session_active(*state_->scales, id); }

  // Waits until no event arrives for `quiet`; true when none came.
  bool quiet_for(std::chrono::milliseconds quiet) {
    auto got = runtime_.block_on(rt::with_timeout(events_.recv(), quiet));
    return !got;
  }
  Response start(std::string_view id) {
    return call_action("scale.stream.start", {{"device_id", id}});
  }
  Response stop(std::string_view id) {
    return call_action("scale.stream.stop", {{"device_id", id}});
  }
  static json data_of(const Response& r) { return r.data ? *r.data : json(); }

  PtyPair pty_;
  PtyPair other_;
};

TEST_F(ScaleActions, ListGivesEveryConfiguredScaleWithItsState) {
  auto r = call_action("scale.list");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(data_of(r)["scales"].size(), 2u);
  EXPECT_EQ(data_of(r)["scales"][0]["state"], "unknown");
  ASSERT_TRUE(start("b").ok);
  r = call_action("scale.list");
  const json data = data_of(r);
  const json& scales = data["scales"];
  EXPECT_EQ(scales[0]["device_id"], "a");
  EXPECT_EQ(scales[0]["state"], "unknown");
  EXPECT_EQ(scales[1]["device_id"], "b");
  EXPECT_EQ(scales[1]["state"], "ready");

  write_hub_config_blocking(*state_)->scales.clear();
  EXPECT_EQ(serialize_response(call_action("scale.list")),
            R"({"id":"r1","ok":true,"data":{"scales":[]}})");
}

TEST_F(ScaleActions, UnknownScaleIsNotFoundForReadAndStart) {
  for (const char* action : {"scale.read", "scale.stream.start"}) {
    for (const json& params : {json{{"device_id", "nope"}}, json{{"device_id", "A"}}, json()}) {
      const Response r = call_action(action, params);
      EXPECT_EQ(error_code_of(r), "DEVICE_NOT_FOUND") << action << params;
      EXPECT_EQ(message_of(r), kNotFound);
    }
  }
  std::lock_guard lock(streams_->mu);
  EXPECT_TRUE(streams_->device_ids.empty());
}

TEST_F(ScaleActions, ReadGivesTheFirstReading) {
  auto reply = start_action("scale.read", {{"device_id", "a"}});
  ASSERT_EQ(pty_.receive(1, 200ms), "");  // nothing is sent to a scale without polling
  ASSERT_TRUE(pty_.send("ST,GS,+0001.25kg\r\n"));
  EXPECT_EQ(serialize_response(reply_of(reply)),
            R"({"id":"r1","ok":true,"data":{"stable":true,"unit":"kg","weight_g":1250.0}})");
}

TEST_F(ScaleActions, ReadOfASilentScaleTimesOutAndClosesIt) {
  const auto begin = std::chrono::steady_clock::now();
  const Response r = call_action("scale.read", {{"device_id", "a"}, {"timeout_ms", 0}});
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);
  EXPECT_EQ(error_code_of(r), "SCALE_TIMEOUT");
  EXPECT_EQ(message_of(r), "电子秤没有回应：请确认秤已开机、线已插好，再重试");
  EXPECT_FALSE(open("a"));
}

TEST_F(ScaleActions, ReadOfAStreamedScaleAnswersAtOnceAndKeepsItOpen) {
  ASSERT_TRUE(start("a").ok);
  ASSERT_TRUE(pty_.send("ST,GS,+0003.00kg\r\n"));
  next_event();
  const Response r = call_action("scale.read", {{"device_id", "a"}, {"timeout_ms", 500}});
  ASSERT_TRUE(r.ok) << message_of(r);
  EXPECT_EQ(data_of(r)["weight_g"], 3000.0);
  EXPECT_TRUE(open("a"));
}

TEST_F(ScaleActions, TwoStartsShareOneStreamAndEachReadingIsPushedOnce) {
  auto other_connection = std::make_shared<ConnectionStreams>();
  EXPECT_EQ(serialize_response(start("a")), R"({"id":"r1","ok":true,"data":{"streaming":true}})");
  const Response second = runtime_.block_on(handle_request(
      state_, request("scale.stream.start", {{"device_id", "a"}}), other_connection));
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(starts_of("a"), 2u);

  ASSERT_TRUE(pty_.send("ST,GS,+0001.00kg\r\n"));
  EXPECT_EQ(
      next_event(),
      R"({"event":"scale.weight","data":{"device_id":"a","weight_g":1000.0,"unit":"kg","stable":true}})");
  ASSERT_TRUE(pty_.send("ST,GS,+0001.00kg\r\n"));  // the same tenth of a gram: not pushed
  EXPECT_TRUE(quiet_for(300ms));

  EXPECT_EQ(serialize_response(stop("a")), R"({"id":"r1","ok":true,"data":{"streaming":false}})");
  EXPECT_EQ(starts_of("a"), 1u);
  EXPECT_TRUE(open("a"));
  runtime_.block_on(
      handle_request(state_, request("scale.stream.stop", {{"device_id", "a"}}), other_connection));
  EXPECT_EQ(starts_of("a"), 0u);
}

TEST_F(ScaleActions, ConcurrentStartsRegisterOneStream) {
  std::vector<std::future<Response>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(start_action("scale.stream.start", {{"device_id", "a"}}));
  for (auto& r : replies) EXPECT_TRUE(reply_of(r).ok);
  EXPECT_EQ(starts_of("a"), 4u);
  ASSERT_TRUE(pty_.send("5 g\r\n"));
  EXPECT_EQ(next_event_data()["weight_g"], 5.0);
  EXPECT_TRUE(quiet_for(300ms));
}

TEST_F(ScaleActions, StopAndRestartWhileAnotherHolderKeepsTheScaleOpenPushOncePerReading) {
  auto keeper = scale::subscribe_scale(state_->scales, scale_entry("a", pty_.slave_path()));
  ASSERT_TRUE(keeper);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(start("a").ok);
    ASSERT_TRUE(stop("a").ok);
  }
  ASSERT_TRUE(start("a").ok);
  ASSERT_TRUE(pty_.send("7 g\r\n"));
  EXPECT_EQ(next_event_data()["weight_g"], 7.0);
  EXPECT_TRUE(quiet_for(300ms));
}

TEST_F(ScaleActions, StopOfAStreamThisConnectionNeverStartedChangesNothing) {
  auto other_connection = std::make_shared<ConnectionStreams>();
  runtime_.block_on(handle_request(state_, request("scale.stream.start", {{"device_id", "a"}}),
                                   other_connection));
  for (const json& params : {json{{"device_id", "a"}}, json{{"device_id", ""}}, json()}) {
    const Response r = call_action("scale.stream.stop", params);
    EXPECT_EQ(data_of(r), (json{{"streaming", false}}));
  }
  EXPECT_EQ(starts_of("a"), 1u);
}

TEST_F(ScaleActions, StatusChangesArePushed) {
  ASSERT_TRUE(start("a").ok);
  ASSERT_TRUE(pty_.send("ST,GS,kg\r\nST,GS,kg\r\nST,GS,kg\r\n"));
  EXPECT_EQ(next_event(),
            R"({"event":"device.status_changed","data":{"device_id":"a","state":"error"}})");
}

TEST_F(ScaleActions, OpenFailuresAreRepliedAndLeaveNoStream) {
  PtyPair more[4];
  {
    auto cfg = write_hub_config_blocking(*state_);
    for (int i = 0; i < 4; ++i) {
      cfg->scales.push_back(scale_entry("m" + std::to_string(i), more[i].slave_path()));
    }
  }
  ASSERT_TRUE(start("a").ok);
  ASSERT_TRUE(start("m0").ok);
  ASSERT_TRUE(start("m1").ok);
  ASSERT_TRUE(start("m2").ok);
  for (const char* action : {"scale.read", "scale.stream.start"}) {
    const Response r = call_action(action, {{"device_id", "m3"}});
    EXPECT_EQ(error_code_of(r), "INTERNAL") << action;
    EXPECT_EQ(message_of(r), kLimitText);
  }
  ASSERT_TRUE(stop("m2").ok);
  // "b" is held by another program.
  auto holder = platform::serial::Port::open(other_.slave_path(), {});
  ASSERT_TRUE(holder);
  const Response busy = start("b");
  EXPECT_EQ(error_code_of(busy), "SCALE_BUSY");
  EXPECT_TRUE(message_of(busy).starts_with("电子秤串口被其他程序占用了（")) << message_of(busy);
  EXPECT_EQ(starts_of("b"), 0u);
  std::lock_guard lock(streams_->mu);
  EXPECT_EQ(streams_->device_ids, (std::vector<std::string>{"a", "m0", "m1"}));
}

}  // namespace
}  // namespace hub::ws::test
