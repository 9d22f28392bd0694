/*
 * Checks how a camera's plan turns into detector slots and their timings. The plan's JSON settings
 * pick the slots, an entry is merged over the catalogue defaults of its detector, and the merged
 * settings then give three values in seconds: persistence before opening, recovery hold and
 * aggregation window. Malformed settings are expected to fall back, not to fail. The last test
 * covers the camera fields copied for event payloads.
 */
#include "core/vision/worker_plan.hpp"

#include <gtest/gtest.h>

#include "core/detect/detector_settings.hpp"
#include "core/vision/vision_event.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;

// Ids come back in slot order, so the comparisons also pin that order: camera_offline precedes
// camera_occlusion, which is not alphabetical.
std::vector<std::string> slot_ids(const json& settings) {
  WorkerPlan plan;
  plan.camera_id = "cam-1";
  plan.detector_settings = settings;
  std::vector<std::string> out;
  for (const DetectorSlot& s : build_detector_slots(plan)) out.push_back(s.descriptor->id);
  return out;
}

// The two health detectors run unless switched off. Intrusion must be asked for: {} or a plain
// string does not enable it, while a single setting such as min_confidence does, even without an
// enabled key.
TEST(DetectorSlots, WhichDetectorsAreEnabled) {
  using Ids = std::vector<std::string>;
  const Ids health = {"camera_offline", "camera_occlusion"};
  const struct {
    json settings;
    Ids want;
  } cases[] = {
      {json::object(), health},
      {json::parse(R"({"detectors": 7})"), health},
      {json::parse(R"({"detectors": {"camera_offline": {"enabled": false}}})"),
       {"camera_occlusion"}},
      // Only the JSON boolean false disables.
      {json::parse(R"({"detectors": {"camera_offline": {"enabled": 0}, "camera_occlusion": 3}})"),
       health},
      {json::parse(R"({"detectors": {"intrusion": {}}})"), health},
      {json::parse(R"({"detectors": {"intrusion": "on"}})"), health},
      {json::parse(R"({"detectors": {"intrusion": {"enabled": true}}})"),
       {"camera_offline", "camera_occlusion", "intrusion"}},
      {json::parse(R"({"detectors": {"intrusion": {"min_confidence": 0.6},
                                     "dock_door_open": {"roi": {}}}})"),
       {"camera_offline", "camera_occlusion", "dock_door_open", "intrusion"}},
      {json::parse(R"({"detectors": {"camera_offline": {"enabled": false},
                                     "camera_occlusion": {"enabled": false}}})"),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_ids(c.settings), c.want) << c.settings.dump();
}

TEST(DetectorSlots, EntriesAreMergedOverTheDefaultsAndMarkShadow) {
  WorkerPlan plan;
  plan.detector_settings = json::parse(R"({"detectors": {
      "intrusion": {"min_confidence": 0.6, "shadow": true},
      "camera_occlusion": {"shadow": "yes"}}})");
  const auto slots = build_detector_slots(plan);
  ASSERT_EQ(slots.size(), 3U);
  EXPECT_FALSE(slots[0].shadow);
  EXPECT_FALSE(slots[1].shadow);  // not a boolean
  const DetectorSlot& intrusion = slots[2];
  EXPECT_TRUE(intrusion.shadow);
  // Built from the live defaults, so a changed catalogue value does not break the test; the
  // overlay alone is checked.
  json want = intrusion_descriptor().default_settings;
  want["min_confidence"] = 0.6;
  want["shadow"] = true;
  EXPECT_EQ(intrusion.settings, want);
}

// The entry's roi replaces the default whole, so x and y are gone and not mixed with w. An array
// as entry changes nothing, and null defaults stay null even when the entry has keys.
TEST(DetectorSlots, MergeIsOneLevelDeep) {
  DetectorDescriptor d;
  d.default_settings = json::parse(R"({"roi": {"x": 0.1, "y": 0.2}, "k": 1})");
  EXPECT_EQ(merge_detector_settings(d, json::parse(R"({"roi": {"w": 0.5}, "enabled": true})")),
            json::parse(R"({"roi": {"w": 0.5}, "k": 1, "enabled": true})"));
  EXPECT_EQ(merge_detector_settings(d, json::array({1})), d.default_settings);
  d.default_settings = nullptr;
  EXPECT_EQ(merge_detector_settings(d, json::object({{"k", 2}})), nullptr);
}

// The slot borrows d by pointer, so d must live through the call. An empty observation id stands
// for the detector's own id.
EventTiming timing(const DetectorDescriptor& d, const json& entry,
                   std::string_view observation_id = "") {
  DetectorSlot slot;
  slot.descriptor = &d;
  slot.settings = merge_detector_settings(d, entry);
  return event_timing_for(slot, observation_id.empty() ? d.id : observation_id);
}

TEST(EventTimingFor, DefaultsOfTheCatalogue) {
  const json none = json::object();
  EXPECT_EQ(timing(camera_offline_descriptor(), none), (EventTiming{0, 10, 300}));
  EXPECT_EQ(timing(camera_offline_descriptor(), none, "link_unstable"), (EventTiming{0, 10, 300}));
  EXPECT_EQ(timing(camera_occlusion_descriptor(), none), (EventTiming{30, 30, 300}));
  EXPECT_EQ(timing(dock_door_descriptor(), none), (EventTiming{900, 30, 1800}));
  EXPECT_EQ(timing(intrusion_descriptor(), none), (EventTiming{3, 10, 1800}));
}

// Whole numbers out of range are clamped: threshold_min 2 becomes 5 minutes, 300 s, and 90 becomes
// 3600 s. A wrong type or a negative number is replaced instead, so persist_s 0 gives 1 while -2
// gives 3. A bad recovery_hold_s gives 30, not intrusion's usual 10, because the merge has already
// overwritten the catalogue value. Zero is a valid hold.
TEST(EventTimingFor, KeysAreClampedOrFallBack) {
  const struct {
    const DetectorDescriptor& d;
    json entry;
    std::string observation;
    EventTiming want;
  } cases[] = {
      {camera_occlusion_descriptor(), {{"duration_s", 5}}, "", {10, 30, 300}},
      {camera_occlusion_descriptor(), {{"duration_s", 500}}, "", {120, 30, 300}},
      {camera_occlusion_descriptor(), {{"duration_s", 45.0}}, "", {30, 30, 300}},
      {dock_door_descriptor(), {{"threshold_min", 2}}, "", {300, 30, 1800}},
      {dock_door_descriptor(), {{"threshold_min", 90}}, "", {3600, 30, 1800}},
      {dock_door_descriptor(), {{"threshold_min", "20"}}, "", {900, 30, 1800}},
      {intrusion_descriptor(), {{"persist_s", 0}}, "", {1, 10, 1800}},
      {intrusion_descriptor(), {{"persist_s", 25}}, "", {10, 10, 1800}},
      {intrusion_descriptor(), {{"persist_s", -2}}, "", {3, 10, 1800}},
      {intrusion_descriptor(), {{"recovery_hold_s", 12.5}}, "", {3, 30, 1800}},
      {intrusion_descriptor(), {{"recovery_hold_s", -5}}, "", {3, 30, 1800}},
      {intrusion_descriptor(),
       {{"aggregation_window_s", 7}, {"recovery_hold_s", 0}},
       "",
       {3, 0, 7}},
      // Offline and link observations open at once whatever the settings say.
      {camera_offline_descriptor(), {{"persistence_s", 40}}, "", {0, 10, 300}},
      {camera_occlusion_descriptor(), {{"duration_s", 60}}, "link_unstable", {0, 30, 300}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timing(c.d, c.entry, c.observation), c.want) << c.d.id << " " << c.entry.dump();
  }
}

// For this id persistence_s passes through without a range, or is 0 if missing; with empty
// defaults the other two values become 30 and 300.
TEST(EventTimingFor, AnUnknownSlotReadsPersistenceUnclamped) {
  DetectorDescriptor d;
  d.id = "other";
  d.default_settings = json::object();
  EXPECT_EQ(timing(d, {{"persistence_s", 5000}}), (EventTiming{5000, 30, 300}));
  EXPECT_EQ(timing(d, json::object()), (EventTiming{0, 30, 300}));
}

// The values differ from field to field, so a copy into the wrong field shows up.
TEST(EventContextOfPlan, CopiesTheCameraFields) {
  WorkerPlan plan;
  plan.camera_id = "cam-1";
  plan.organization_id = "org";
  plan.camera_name = "门口";
  plan.hub_id = "hub";
  plan.warehouse_id = "wh";
  plan.point_label = "p";
  plan.target_kind = "zone";
  plan.target_ref = "z1";
  const EventContext c = make_event_context(plan);
  EXPECT_EQ(c.organization_id, "org");
  EXPECT_EQ(c.camera_name, "门口");
  EXPECT_EQ(c.camera_id, "cam-1");
  EXPECT_EQ(c.hub_id, "hub");
  EXPECT_EQ(c.warehouse_id, "wh");
  EXPECT_EQ(c.point_label, "p");
  EXPECT_EQ(c.target_kind, "zone");
  EXPECT_EQ(c.target_ref, "z1");
}

}  // namespace
}  // namespace hub::vision
