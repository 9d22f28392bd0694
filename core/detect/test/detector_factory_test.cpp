/*
 * Checks that the factories turn an id into a ready detector, and what such a detector reports
 * before anyone configures it. A detector is created by id, optionally configured, then evaluated
 * with a frame pointer and a time. Time is passed in, so an outage of a minute is tested without
 * waiting.
 */
#include "core/detect/detector_factory.hpp"

#include <gtest/gtest.h>

#include "testing/synthetic_frames.hpp"
#include "testing/temp_env.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;

// A fixed start; later moments are written as offsets from it.
const auto kNow = std::chrono::system_clock::time_point{};

TEST(DetectorFactory, MakesTheFourKindsByExactId) {
  hub::testing::TempHome home;  // no model under this data directory
  struct Case {
    const char* id;
    bool made;
  };
  // Matching is exact in case and spaces. The refused nvr_offline and link_unstable are event
  // codes of camera_offline, not detector ids.
  const Case cases[] = {
      {"camera_offline", true},  {"camera_occlusion", true},
      {"dock_door_open", true},  {"intrusion", true},
      {"CAMERA_OFFLINE", false}, {"camera_offline ", false},
      {" intrusion", false},     {"nvr_offline", false},
      {"link_unstable", false},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto d = create_health_detector(c.id);
    ASSERT_EQ(d != nullptr, c.made);
    if (!d) continue;
    EXPECT_EQ(d->descriptor().id, c.id);
    // The descriptor is the catalogue's own object.
    bool listed = false;
    // Compares addresses, so a detector that carried an equal copy of its descriptor would fail.
    for (const auto* entry : all_detector_descriptors()) listed |= entry == &d->descriptor();
    EXPECT_TRUE(listed);
  }
  // The ops factory refuses a valid id from outside its pack.
  EXPECT_EQ(create_ops_detector("camera_offline"), nullptr);
  EXPECT_NE(create_ops_detector("dock_door_open"), nullptr);
}

TEST(DetectorFactory, FreshDetectorsReportWhatTheyLack) {
  hub::testing::TempHome home;
  const auto frame = hub::testing::noise_frame(32, 24, 5);
  struct Case {
    const char* id;
    json first;  // details of the first frame, unconfigured
  };
  const Case cases[] = {
      {"intrusion", {{"reason", "backend_unavailable"}}},
      {"dock_door_open", {{"door_state", "unknown"}, {"reason", "roi_missing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = create_health_detector(c.id);
    ASSERT_NE(d, nullptr);
    // Repeating the call shows that the lack is reported on each frame and that evaluating does
    // not change it.
    for (int i = 0; i < 3; ++i) {
      const auto obs = d->evaluate(&frame, kNow);
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].details, c.first);
      EXPECT_FALSE(obs[0].triggered);
    }
  }
  // With its defaults and a region the door detector moves on to the missing baseline.
  auto door = create_health_detector("dock_door_open");
  // This is a copy, so adding a region leaves the shared descriptor untouched. The defaults hold
  // no baseline, which makes that the next thing missing.
  json settings = door->descriptor().default_settings;
  settings["roi"] = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  door->configure(settings);
  EXPECT_EQ(door->evaluate(&frame, kNow)[0].details.at("reason"), "baseline_missing");
}

TEST(DetectorFactory, HealthDetectorsStartWithTheirDefaults) {
  auto offline = create_health_detector("camera_offline");
  // Threshold 60: the first evaluation without a frame opens the outage; 60 s later it counts.
  offline->evaluate(nullptr, kNow);
  // No configure call was made, so the limit comes from creation. It is inclusive: 59 seconds is
  // too short, 60 is enough.
  EXPECT_FALSE(offline->evaluate(nullptr, kNow + std::chrono::seconds(59))[0].triggered);
  EXPECT_TRUE(offline->evaluate(nullptr, kNow + std::chrono::seconds(60))[0].triggered);

  auto occlusion = create_health_detector("camera_occlusion");
  const auto black = hub::testing::solid_frame(16, 12, 0);
  // One black frame is enough; the 30 second duration in the defaults does not delay this flag.
  EXPECT_TRUE(occlusion->evaluate(&black, kNow)[0].triggered);
}

}  // namespace
}  // namespace hub::vision
