// The cheap look at a Realtime frame: what it claims must agree with the full read of the same
// text, and it must reach a claim for the frames the service sends every second.
#include "core/cloud/frame_glance.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cloud/realtime_protocol.hpp"

namespace hub::cloud {
namespace {

using K = FrameGlance::Kind;

// Holds when the glance says nothing the full read contradicts.
void expect_agrees(std::string_view text, const FrameGlance& g) {
  const RealtimeFrame full = read_realtime_frame(text);
  switch (g.kind) {
    case K::NotNotification:
      EXPECT_NE(full.kind, RealtimeFrameKind::Notification);
      break;
    case K::Notification:
      // Text that is not JSON may look like anything; the full read then drops it.
      if (full.kind == RealtimeFrameKind::Notification) {
        EXPECT_EQ(full.device_id, g.device);
      } else {
        EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_discarded());
      }
      break;
    case K::Unsure:
      break;
  }
}

std::string changes(std::string_view payload) {
  return R"({"event":"postgres_changes","topic":"realtime:print_jobs","payload":)" +
         std::string(payload) + "}";
}

struct Row {
  const char* name;
  std::string text;
  K kind;
  std::string device{};
};

// Frames of every shape the glance must judge, with its judgement.
std::vector<Row> glance_rows() {
  return {
      // What a subscribed session mostly sees.
      {"heartbeat reply",
       R"({"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":"3","topic":"phoenix"})",
       K::NotNotification},
      {"presence", R"({"event":"presence_state","payload":{},"ref":null,"topic":"realtime:x"})",
       K::NotNotification},
      {"notification",
       changes(R"({"data":{"record":{"id":"j1","device_id":"d1","copies":1},"type":"INSERT"},)"
               R"("ids":[1,2.5e3,-0.1],"flag":true,"none":null})"),
       K::Notification, "d1"},
      {"event last",
       R"({"payload":{"data":{"record":{"device_id":"d1"}}},"event":"postgres_changes"})",
       K::Notification, "d1"},
      {"white space",
       " {\n\t\"event\" : \"postgres_changes\" ,\r\n \"payload\" : { \"data\" : { \"record\" : "
       "{ \"device_id\" : \"d1\" } } } } ",
       K::Notification, "d1"},
      {"unicode device", changes(R"({"data":{"record":{"device_id":"设备-1"}}})"), K::Notification,
       "设备-1"},
      // The record's shapes: any record is a notification; only a text device counts.
      {"record null", changes(R"({"data":{"record":null}})"), K::Notification},
      {"no device", changes(R"({"data":{"record":{"id":"j"}}})"), K::Notification},
      {"device number", changes(R"({"data":{"record":{"device_id":7}}})"), K::Notification},
      {"device object", changes(R"({"data":{"record":{"device_id":{"id":"d1"}}}})"),
       K::Notification},
      {"device deeper", changes(R"({"data":{"record":{"x":{"device_id":"d1"}}}})"),
       K::Notification},
      {"device beside the record", changes(R"({"data":{"device_id":"d1","record":{}}})"),
       K::Notification},
      {"no record", changes(R"({"data":{"old_record":{"device_id":"d1"}}})"), K::NotNotification},
      {"data array", changes(R"({"data":[{"record":{"device_id":"d1"}}]})"), K::NotNotification},
      {"payload text", changes(R"("{\"data\":{\"record\":{}}}")"), K::NotNotification},
      {"record one level up", changes(R"({"record":{"device_id":"d1"}})"), K::NotNotification},
      {"other event", R"({"event":"phx_error","payload":{"data":{"record":{"device_id":"d1"}}}})",
       K::NotNotification},
      {"event not a text", R"({"event":["postgres_changes"],"payload":{"data":{"record":{}}}})",
       K::NotNotification},
      // Texts holding the structure's characters are passed over as texts.
      {"braces in texts",
       changes(R"({"data":{"note":"}]{\"record\":{\"device_id\":\"d9\"}}","record":)"
               R"({"device_id":"d2","z":"\\"}}})"),
       K::Notification, "d2"},
      // Escapes may spell a looked-for name or value; repeated names are read by the last.
      {"escaped name", R"({"ev\u0065nt":"postgres_changes","payload":{"data":{"record":{}}}})",
       K::Unsure},
      {"escaped event", R"({"event":"postgres\u005fchanges","payload":{"data":{"record":{}}}})",
       K::Unsure},
      {"escaped device", changes(R"({"data":{"record":{"device_id":"d\u0031"}}})"), K::Unsure},
      {"escaped record name", changes(R"({"data":{"rec\u006frd":{"device_id":"d1"}}})"), K::Unsure},
      {"event repeated, last other",
       R"({"event":"postgres_changes","payload":{"data":{"record":{}}},"event":"phx_reply"})",
       K::Unsure},
      {"event repeated, last changes",
       R"({"event":"phx_reply","payload":{"data":{"record":{"device_id":"d1"}}},"event":"postgres_changes"})",
       K::Unsure},
      {"device repeated", changes(R"({"data":{"record":{"device_id":"d1","device_id":"d2"}}})"),
       K::Unsure},
      {"payload repeated",
       R"({"event":"postgres_changes","payload":{"data":{"record":{}}},)"
       R"("payload":{}})",
       K::Unsure},
      // Not JSON: whatever the glance says, the full read drops it.
      {"not json", "not json", K::NotNotification},
      {"empty", "", K::NotNotification},
      {"array", R"([{"event":"postgres_changes"}])", K::NotNotification},
      {"cut short", R"({"event":"postgres_changes","payload":{"data":{"record":{"device_id":"d)",
       K::Unsure},
      {"cut in an escape", R"({"event":"x\)", K::Unsure},
      {"trailing text", changes(R"({"data":{"record":{"device_id":"d1"}}})") + " x",
       K::Notification, "d1"},
      {"bare words", R"({"event":postgres_changes,"payload":{"data":{"record":{}}}})",
       K::NotNotification},
  };
}

TEST(FrameGlance, AgreesWithTheFullReadAndDecidesTheCommonFrames) {
  for (const Row& r : glance_rows()) {
    SCOPED_TRACE(r.name);
    const FrameGlance g = glance_realtime_frame(r.text);
    EXPECT_EQ(g.kind, r.kind);
    if (r.kind == K::Notification) {
      EXPECT_EQ(g.device, r.device);
    }
    expect_agrees(r.text, g);
  }
}

// Every prefix of a notification: the walk stops inside the text and claims nothing the full
// read contradicts.
TEST(FrameGlance, PrefixesOfAFrameClaimNothingFalse) {
  const std::string frame =
      changes(R"({"data":{"record":{"id":"j\"1","device_id":"d1","n":[1,{"a":"}"}]}}})");
  for (std::size_t n = 0; n <= frame.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string_view text(frame.data(), n);
    expect_agrees(text, glance_realtime_frame(text));
  }
}

// The look for a hub's devices: a frame it says names none of them must be no notification for
// one of them, whatever its shape.
TEST(FrameGlance, AFrameNamingNoneOfTheDevicesIsNoNotificationForOne) {
  std::vector<Row> rows = glance_rows();
  rows.push_back({"space before the colon", changes(R"({"data":{"record":{"device_id" :"d1"}}})"),
                  K::Notification, "d1"});
  rows.push_back({"space after the colon",
                  changes("{\"data\":{\"record\":{\"device_id\":\n\t\"d1\"}}}"), K::Notification,
                  "d1"});
  rows.push_back(
      {"name as a value", changes(R"({"data":{"record":{"col":"device_id"}}})"), K::Notification});
  const std::set<std::string, std::less<>> hubs[] = {{"d1"}, {"d2"}, {"d9"}, {"d1", "d2"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const RealtimeFrame full = read_realtime_frame(r.text);
    for (const auto& devices : hubs) {
      const auto named =
          names_a_device_among(r.text, [&](std::string_view id) { return devices.contains(id); });
      if (named && !*named) {
        EXPECT_FALSE(full.kind == RealtimeFrameKind::Notification &&
                     devices.contains(full.device_id))
            << *devices.begin();
      }
    }
  }
  const auto is_d1 = [](std::string_view id) { return id == "d1"; };
  const std::pair<std::string, std::optional<bool>> decided[] = {
      {changes(R"({"data":{"record":{"id":"j","device_id":"d1"}}})"), true},
      {changes(R"({"data":{"record":{"id":"j","device_id":"d2"}}})"), false},
      {changes(R"({"data":{"record":{"device_id" : "d1"}}})"), true},
      {changes(R"({"data":{"record":{"x":{"device_id":"d1"}}}})"), true},
      {R"({"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":"3"})", false},
      {changes(R"({"data":{"record":{"device_id":"d\u0031"}}})"), std::nullopt},
      {changes(R"({"data":{"record":{"note":"\"","device_id":"d2"}}})"), std::nullopt},
      {R"({"payload":{"data":{"record":{"device_id":"d1)", std::nullopt},
  };
  for (const auto& [text, want] : decided)
    EXPECT_EQ(names_a_device_among(text, is_d1), want) << text;
}

}  // namespace
}  // namespace hub::cloud
