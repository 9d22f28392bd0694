#include "core/scale/scale_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/platform/serial.hpp"
#include "core/scale/test/scale_fixture.hpp"
#include "testing/pty_pair.hpp"

namespace hub::scale::test {
namespace {

using json = nlohmann::json;
using hub::testing::PtyPair;
using ws::Response;

constexpr std::string_view kNotFound = "找不到这台电子秤，请先在 Lumarok 里添加这台秤";
constexpr std::string_view kLimitText = "同时使用的电子秤已达上限（4 台），请先关掉不用的秤";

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
    ws::Request r;
    r.params = json::parse(c.params);
    EXPECT_EQ(scale_read_limit(r).count(), c.ms) << c.params;
  }
  EXPECT_EQ(scale_read_limit(ws::Request{}).count(), 5000);
}

TEST(ScaleErrorReply, CodesAndTexts) {
  const Response failed = scale_error_reply("7", ScaleReadError::failed("秤坏了"));
  const Response busy = scale_error_reply("7", ScaleReadError::busy("占用"));
  const Response silent = scale_error_reply("7", ScaleReadError::no_response());
  EXPECT_EQ(serialize_response(failed),
            R"({"id":"7","ok":false,"error":{"code":"INTERNAL","message":"秤坏了"}})");
  EXPECT_EQ(serialize_response(busy),
            R"({"id":"7","ok":false,"error":{"code":"SCALE_BUSY","message":"占用"}})");
  EXPECT_EQ(serialize_response(silent),
            R"({"id":"7","ok":false,"error":{"code":"SCALE_TIMEOUT","message":)"
            R"("电子秤没有回应：请确认秤已开机、线已插好，再重试"}})");
}

class ScaleActions : public ScaleHub {
 protected:
  void SetUp() override {
    set_scales({serial_entry("a", pty_.slave_path()), serial_entry("b", other_.slave_path())});
  }

  Response start(std::string_view id) {
    return call_action("scale.stream.start", {{"device_id", id}});
  }
  Response stop(std::string_view id) {
    return call_action("scale.stream.stop", {{"device_id", id}});
  }
  // A start by another connection (or any other holder of a stream).
  void start_elsewhere(const base::ScaleEntry& entry) {
    auto started = runtime().block_on(service_.start_stream(entry));
    ASSERT_TRUE(started) << started.error().display_text();
  }

  // True once the scale is open; false after the hang limit.
  bool eventually_open(std::string_view id) {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (!service_.is_open(id)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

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

  set_scales({});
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
  for (const char* id : {"nope", "A", "", "a"}) {
    EXPECT_EQ(service_.stream_starts(id), 0u) << id;
    EXPECT_FALSE(service_.is_open(id)) << id;
  }
}

TEST_F(ScaleActions, AnOverlongDeviceIdIsRefusedBeforeItIsLookedUpOrKept) {
  const std::string id(513, 'a');
  for (const char* action : {"scale.read", "scale.stream.start", "scale.stream.stop"}) {
    const Response r = call_action(action, {{"device_id", id}});
    EXPECT_EQ(error_code_of(r), "BAD_REQUEST") << action;
    EXPECT_EQ(message_of(r), "device_id 过长：最多 512 个字符") << action;
  }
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
  EXPECT_FALSE(service_.is_open("a"));
}

// Reads waiting on a silent scale hold no thread of the blocking pool, so however many there
// are, opening another scale does not wait for them.
TEST_F(ScaleActions, WaitingReadsDelayNoStreamStart) {
  std::vector<std::future<Response>> reads;
  for (int i = 0; i < 20; ++i) {
    reads.push_back(start_action("scale.read", {{"device_id", "a"}, {"timeout_ms", 30000}}));
  }
  ASSERT_TRUE(eventually_open("a"));
  ASSERT_TRUE(start("b").ok);
  for (auto& read : reads) {
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "a read ended before the start";
  }
  ASSERT_TRUE(pty_.send("ST,GS,+0001.25kg\r\n"));
  for (auto& read : reads) EXPECT_TRUE(reply_of(read).ok);
}

TEST_F(ScaleActions, ReadOfAStreamedScaleAnswersAtOnceAndKeepsItOpen) {
  ASSERT_TRUE(start("a").ok);
  ASSERT_TRUE(pty_.send("ST,GS,+0003.00kg\r\n"));
  next_event();
  const Response r = call_action("scale.read", {{"device_id", "a"}, {"timeout_ms", 500}});
  ASSERT_TRUE(r.ok) << message_of(r);
  EXPECT_EQ(data_of(r)["weight_g"], 3000.0);
  EXPECT_TRUE(service_.is_open("a"));
}

TEST_F(ScaleActions, TwoStartsShareOneStreamAndEachReadingIsPushedOnce) {
  EXPECT_EQ(serialize_response(start("a")), R"({"id":"r1","ok":true,"data":{"streaming":true}})");
  start_elsewhere(serial_entry("a", pty_.slave_path()));
  EXPECT_EQ(service_.stream_starts("a"), 2u);

  ASSERT_TRUE(pty_.send("ST,GS,+0001.00kg\r\n"));
  EXPECT_EQ(
      next_event(),
      R"({"event":"scale.weight","data":{"device_id":"a","weight_g":1000.0,"unit":"kg","stable":true}})");
  ASSERT_TRUE(pty_.send("ST,GS,+0001.00kg\r\n"));  // the same tenth of a gram: not pushed
  EXPECT_TRUE(quiet_for(300ms));

  EXPECT_EQ(serialize_response(stop("a")), R"({"id":"r1","ok":true,"data":{"streaming":false}})");
  EXPECT_EQ(service_.stream_starts("a"), 1u);
  EXPECT_TRUE(service_.is_open("a"));
  service_.stop_stream("a");
  EXPECT_EQ(service_.stream_starts("a"), 0u);
}

TEST_F(ScaleActions, ConcurrentStartsRegisterOneStream) {
  std::vector<std::future<Response>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(start_action("scale.stream.start", {{"device_id", "a"}}));
  for (auto& r : replies) EXPECT_TRUE(reply_of(r).ok);
  EXPECT_EQ(service_.stream_starts("a"), 4u);
  ASSERT_TRUE(pty_.send("5 g\r\n"));
  EXPECT_EQ(next_event_data()["weight_g"], 5.0);
  EXPECT_TRUE(quiet_for(300ms));
}

TEST_F(ScaleActions, StopAndRestartWhileAnotherHolderKeepsTheScaleOpenPushOncePerReading) {
  auto keeper = runtime().block_on(service_.subscribe(serial_entry("a", pty_.slave_path())));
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
  start_elsewhere(serial_entry("a", pty_.slave_path()));
  for (const json& params : {json{{"device_id", "a"}}, json{{"device_id", ""}}, json()}) {
    const Response r = call_action("scale.stream.stop", params);
    EXPECT_EQ(data_of(r), (json{{"streaming", false}}));
  }
  EXPECT_EQ(service_.stream_starts("a"), 1u);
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
    auto cfg = config().write_blocking();
    for (int i = 0; i < 4; ++i) {
      cfg->scales.push_back(serial_entry("m" + std::to_string(i), more[i].slave_path()));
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
  EXPECT_EQ(service_.stream_starts("b"), 0u);
  // The connection holds one start each of the streams that did start.
  for (const char* id : {"a", "m0", "m1"}) EXPECT_EQ(service_.stream_starts(id), 1u) << id;
  end_connection();
  for (const char* id : {"a", "m0", "m1", "m2", "m3", "b"}) {
    EXPECT_EQ(service_.stream_starts(id), 0u) << id;
    EXPECT_FALSE(service_.is_open(id)) << id;
  }
}

// The streams one connection started are given back once per start when it ends, and only
// those: other holders keep theirs.
TEST_F(ScaleActions, TheEndOfAConnectionGivesBackEachOfItsStarts) {
  PtyPair third;
  config().write_blocking()->scales.push_back(serial_entry("c", third.slave_path()));
  start_elsewhere(serial_entry("a", pty_.slave_path()));
  start_elsewhere(serial_entry("c", third.slave_path()));
  ASSERT_TRUE(start("a").ok);
  ASSERT_TRUE(start("b").ok);
  ASSERT_TRUE(start("a").ok);
  ASSERT_EQ(service_.stream_starts("a"), 3u);

  end_connection();
  EXPECT_EQ(service_.stream_starts("a"), 1u);
  EXPECT_EQ(service_.stream_starts("b"), 0u);
  EXPECT_FALSE(service_.is_open("b"));
  EXPECT_EQ(service_.stream_starts("c"), 1u);
}

// A HID scale that is slow to open holds up neither the list nor the other scales; a second
// start of it waits for that open and shares it.
TEST_F(ScaleActions, AnOpenInProgressHoldsUpNeitherTheListNorOtherScales) {
  const std::size_t slow = hid_->add_device(hid_scale_info("/dev/hidraw-slow", "SLOW"));
  const std::size_t quick = hid_->add_device(hid_scale_info("/dev/hidraw-quick", "QUICK"));
  {
    auto cfg = config().write_blocking();
    cfg->scales.push_back(hid_entry("scale:SLOW"));
    cfg->scales.push_back(hid_entry("scale:QUICK"));
  }
  hid_->hold_opens("/dev/hidraw-slow");
  auto slow_start = start_action("scale.stream.start", {{"device_id", "scale:SLOW"}});
  ASSERT_TRUE(hid_->wait_held_opens("/dev/hidraw-slow", 1));

  const Response listed = call_action("scale.list");
  ASSERT_TRUE(listed.ok);
  const json listed_data = data_of(listed);
  for (const json& scale : listed_data["scales"]) EXPECT_EQ(scale["state"], "unknown");
  EXPECT_TRUE(start("a").ok);
  EXPECT_TRUE(start("scale:QUICK").ok);
  EXPECT_TRUE(service_.is_open("scale:QUICK"));
  EXPECT_FALSE(service_.is_open("scale:SLOW"));

  auto joining = start_action("scale.stream.start", {{"device_id", "scale:SLOW"}});
  hid_->release_opens("/dev/hidraw-slow");
  EXPECT_TRUE(reply_of(slow_start).ok);
  EXPECT_TRUE(reply_of(joining).ok);
  EXPECT_EQ(service_.stream_starts("scale:SLOW"), 2u);
  EXPECT_EQ(hid_->opens(slow), 1u);
  EXPECT_EQ(hid_->opens(quick), 1u);
  EXPECT_EQ(data_of(call_action("scale.list"))["scales"][2]["state"], "ready");
}

}  // namespace
}  // namespace hub::scale::test
