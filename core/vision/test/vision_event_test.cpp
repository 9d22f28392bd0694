/*
 * Checks the JSON bodies built for detector events and for automatic detector pauses, and the ids
 * given to pauses. The event tests start from one shared record and camera context, change an
 * input, and compare single fields or the whole dumped text. One test drives the event state
 * machine from trigger to recovery and feeds its records to the builder. Pause ids draw on a
 * millisecond counter shared by the whole process, so the id checks must hold whatever pauses ran
 * earlier.
 */
#include "core/vision/vision_event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/base/json_write.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono_literals;

// 08:00:00 UTC, Unix second 1714550400. It is a whole second, so fractions in the expected texts
// come from the offset a test adds.
const EventInstant t0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 8h;

// hub_id and point_label stay unset, which is why the golden texts expect null for both.
EventContext camera_context() {
  EventContext c;
  c.organization_id = "org-1";
  c.camera_name = "月台 3";
  c.warehouse_id = "wh-9";
  c.camera_id = "cam-7";
  c.target_kind = "zone";
  c.target_ref = "z-1";
  return c;
}

// The two instants need three and nine fraction digits. They are not in time order, and the
// builder is expected to write them as given.
EventRecord occlusion_record() {
  EventRecord r;
  r.event_id = "0c8d2f4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f";
  r.event_type = "camera_occlusion";
  r.category = "device";
  r.severity = "P2";
  r.detector_code = "camera_occlusion";
  r.detector_version = "1.2.0";
  r.pack_version = "2.0.0";
  r.lifecycle = "triggered";
  r.confidence = 0.7f;
  r.detail = {{"entity_key", "lens"}, {"ratio", 0.5}};
  r.started_at = t0 + 120ms;
  r.last_seen_at = t0 + 1500ns;
  r.trigger_count = 1;
  return r;
}

// Comparing the dumped text pins key order, number format and null fields at once, so a new or
// renamed key breaks this test. The confidence is the float 0.7f widened to double, hence not 0.7.
TEST(VisionEventPayload, GoldenTextInKeyOrder) {
  const auto payload = build_vision_event(occlusion_record(), camera_context(),
                                          make_event_key("cam-7", "camera_occlusion", "lens"));
  EXPECT_EQ(base::dump_json(payload),
            R"({"business_ref":{"kind":"zone","ref":"lens"},"camera_id":"cam-7",)"
            R"("camera_name":"月台 3","category":"device","confidence":0.699999988079071,)"
            R"("delayed":false,"detail":{"entity_key":"lens","ratio":0.5},)"
            R"("detector_code":"camera_occlusion","detector_version":"1.2.0",)"
            R"("event_id":"0c8d2f4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","event_type":"camera_occlusion",)"
            R"("evidence_tier":"keyframe_only","hub_id":null,)"
            R"("last_seen_at":"2024-05-01T08:00:00.000001500+00:00","lifecycle":"triggered",)"
            R"("organization_id":"org-1","pack_key":"vision-core","pack_version":"2.0.0",)"
            R"("point_label":null,"recovered_at":null,"severity":"P2","shadow":false,)"
            R"("started_at":"2024-05-01T08:00:00.120+00:00","trigger_count":1,)"
            R"("warehouse_id":"wh-9"})");
}

// The context names cam-7 and the record's detail names lens throughout, yet the expected values
// follow the event key. An empty camera in the key gives a null camera_id. The reference takes the
// key's entity first, then target_ref, then empty text, while the kind comes from target_kind
// either way.
TEST(VisionEventPayload, CameraAndBusinessReference) {
  struct Case {
    const char* name;
    EventKey key;
    std::optional<std::string> target_kind;
    std::optional<std::string> target_ref;
    nlohmann::json camera_id;
    nlohmann::json business_ref;
  };
  const Case cases[] = {
      {"recorder event",
       {"", "nvr_offline", "nvr:10.0.0.5"},
       "nvr",
       std::nullopt,
       nullptr,
       {{"kind", "nvr"}, {"ref", "nvr:10.0.0.5"}}},
      {"entity wins over the binding",
       {"cam-7", "dock_door_open", "door-2"},
       "zone",
       "z-1",
       "cam-7",
       {{"kind", "zone"}, {"ref", "door-2"}}},
      {"binding without entity",
       {"cam-7", "camera_offline", ""},
       "zone",
       "z-1",
       "cam-7",
       {{"kind", "zone"}, {"ref", "z-1"}}},
      {"neither: empty text",
       {"cam-7", "camera_offline", ""},
       std::nullopt,
       std::nullopt,
       "cam-7",
       {{"kind", nullptr}, {"ref", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventContext context = camera_context();
    context.target_kind = c.target_kind;
    context.target_ref = c.target_ref;
    const auto payload = build_vision_event(occlusion_record(), context, c.key);
    EXPECT_EQ(payload["camera_id"], c.camera_id);
    EXPECT_EQ(payload["business_ref"], c.business_ref);
  }
}

// JSON has no NaN or infinity, so both become null like a missing value. Text is compared because
// json equality treats 1 and 1.0 as the same number and would miss a lost decimal point.
TEST(VisionEventPayload, ConfidenceAlwaysPresentNullUnlessFinite) {
  struct Case {
    std::optional<float> confidence;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {0.5f, "0.5"},
      {1.0f, "1.0"},
  };
  for (const auto& c : cases) {
    EventRecord r = occlusion_record();
    r.confidence = c.confidence;
    const auto payload = build_vision_event(r, camera_context(), {"cam-7", "t", ""});
    ASSERT_TRUE(payload.contains("confidence"));
    EXPECT_EQ(base::dump_json(payload["confidence"]), c.text);
  }
}

// The fraction takes the fewest digits of zero, three, six or nine that lose nothing: 1500 ns is
// not a whole number of microseconds, so it needs nine.
TEST(VisionEventPayload, InstantFractionsOnlyWhenNeeded) {
  struct Case {
    std::chrono::nanoseconds past;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2024-05-01T08:00:00+00:00"},
      {120ms, "2024-05-01T08:00:00.120+00:00"},
      {7us, "2024-05-01T08:00:00.000007+00:00"},
      {1500ns, "2024-05-01T08:00:00.000001500+00:00"},
  };
  for (const auto& c : cases) {
    EventRecord r = occlusion_record();
    r.started_at = t0 + c.past;
    const auto payload = build_vision_event(r, camera_context(), {"cam-7", "t", ""});
    EXPECT_EQ(payload["started_at"], c.text);
  }
}

TEST(VisionEventPayload, FollowsTheEventThroughItsLifecycle) {
  EventGuard guard = new_event_guard(kEventRateLimit, kEventFlapLimit);
  const EventKey key = make_event_key("cam-7", "camera_occlusion", "lens");
  // Zero persistence and zero recovery hold let the first true open the event and the first false,
  // ten seconds later, close it.
  set_event_timing(guard, key, {0, 0, 300});
  EventInput in;
  in.severity = "P2";
  in.detector_code = "camera_occlusion";
  const auto opened = update_event_state(guard, key, true, t0, in);
  const auto recovered = update_event_state(guard, key, false, t0 + 10s, in);
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(recovered.size(), 1u);
  const auto a = build_vision_event(*action_record(opened[0]), camera_context(), key);
  const auto b = build_vision_event(*action_record(recovered[0]), camera_context(), key);
  EXPECT_EQ(a["lifecycle"], "triggered");
  EXPECT_EQ(a["recovered_at"], nullptr);
  EXPECT_EQ(a["trigger_count"], 1);
  EXPECT_EQ(b["event_id"], a["event_id"]);
  EXPECT_EQ(b["lifecycle"], "recovered");
  EXPECT_EQ(b["recovered_at"], "2024-05-01T08:00:10+00:00");
}

TEST(PauseEventPayload, GoldenTextBesidesTheId) {
  EventContext context = camera_context();
  // Without target_ref a pause body has a null ref, unlike the event body, which falls back to
  // empty text.
  context.target_ref.reset();
  auto payload = build_pause_event(context, "cam-7", "camera_occlusion",
                                   "条件反复抖动（疑似机位/光影故障）", t0 + 5ms);
  // The id depends on earlier pauses in the process, so it is taken out before the text comparison
  // and checked by itself.
  const std::string id = payload["event_id"];
  payload.erase("event_id");
  EXPECT_EQ(base::dump_json(payload),
            R"({"business_ref":{"kind":"zone","ref":null},"camera_id":"cam-7",)"
            R"("camera_name":"月台 3","category":"device","delayed":false,)"
            R"("detail":{"reason":"条件反复抖动（疑似机位/光影故障）"},)"
            R"("detector_code":"camera_occlusion","detector_version":"1.0.0",)"
            R"("event_type":"detector_auto_paused","evidence_tier":"keyframe_only",)"
            R"("hub_id":null,"last_seen_at":"2024-05-01T08:00:00.005+00:00",)"
            R"("lifecycle":"recovered","organization_id":"org-1","pack_key":"vision-core",)"
            R"("pack_version":"1.0.0","point_label":null,)"
            R"("recovered_at":"2024-05-01T08:00:00.005+00:00","severity":"P2","shadow":false,)"
            R"("started_at":"2024-05-01T08:00:00.005+00:00","trigger_count":1,)"
            R"("warehouse_id":"wh-9"})");
  // This prefix is 16 characters long, the offset used below to reach the number. 1714550400005 is
  // t0 plus 5 ms.
  ASSERT_TRUE(id.starts_with("evt_pause_cam-7_")) << id;
  // Earlier pauses in this process may have pushed the milliseconds on; never back.
  EXPECT_GE(std::stoll(id.substr(16)), 1714550400005LL);
}

// The camera argument decides here, not the cam-7 of the context. The id keeps its empty slot,
// hence two underscores in a row.
TEST(PauseEventPayload, EmptyCameraIsNullInTheBody) {
  const auto payload = build_pause_event(camera_context(), "", "nvr_offline", "r", t0);
  EXPECT_EQ(payload["camera_id"], nullptr);
  EXPECT_TRUE(payload["event_id"].get<std::string>().starts_with("evt_pause__"));
}

TEST(PauseEventId, MillisecondsOfTheInstantWhenAheadOfEveryEarlierId) {
  // The year 2200 lies ahead of the ids other tests take from t0 or the clock, so the counter
  // yields the instant itself. The 123456789 ns are cut down to 123 ms.
  const EventInstant far = std::chrono::sys_days{std::chrono::year{2200} / 1 / 1} + 123456789ns;
  const auto payload = build_pause_event(camera_context(), "cam-7", "intrusion", "r", far);
  EXPECT_EQ(payload["event_id"], "evt_pause_cam-7_7258118400123");
}

// An id holds the camera and a millisecond but not the detector, so these two would collide unless
// the second number moved on.
TEST(PauseEventId, TwoPausesOfACameraInOneMillisecondGetDistinctIds) {
  const EventInstant now = std::chrono::system_clock::now();
  const auto a = build_pause_event(camera_context(), "cam-7", "intrusion", "r", now);
  const auto b = build_pause_event(camera_context(), "cam-7", "dock_door_open", "r", now);
  EXPECT_NE(a["event_id"], b["event_id"]);
  // The instants stay those of the clock.
  EXPECT_EQ(a["started_at"], b["started_at"]);
}

TEST(PauseEventId, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  {
    // Leaving this block joins the jthreads, so got is read below after the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Each thread appends to its own preallocated slot, so got needs no lock. The instant is
        // the same for all calls and cannot keep the numbers apart.
        for (int n = 0; n < kEach; ++n) got[i].push_back(next_pause_event_millis(t0));
      });
  }
  std::set<std::int64_t> all;
  for (const auto& seq : got) {
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
    all.insert(seq.begin(), seq.end());
  }
  // is_sorted accepts equal neighbours; a set of 8 * 500 = 4000 values rules out repeats within a
  // thread and between threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace hub::vision
