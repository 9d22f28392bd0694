#include "core/detect/health_detectors.hpp"

#include <gtest/gtest.h>

#include "core/base/json_write.hpp"
#include "testing/synthetic_frames.hpp"

namespace hub::vision {
namespace {

using hub::testing::checkerboard_frame;
using hub::testing::gray_frame;
using hub::testing::noise_frame;
using hub::testing::solid_frame;
using nlohmann::json;

const WallClock kT0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

WallClock at(double seconds) {
  return kT0 +
         std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
}

TEST(HealthConfigure, ClampsOrFallsBack) {
  struct Case {
    const char* settings;
    std::uint64_t threshold_s;
    double ratio_threshold;
  };
  const Case cases[] = {
      {R"({"threshold_s":10,"ratio_threshold":0.2})", 30, 0.5},
      {R"({"threshold_s":1000,"ratio_threshold":2})", 300, 0.9},
      {R"({"threshold_s":120,"ratio_threshold":1})", 120, 0.9},
      {R"({"threshold_s":45.5,"ratio_threshold":"0.6"})", 60, 0.7},
      {R"({"threshold_s":-5,"ratio_threshold":0.65})", 60, 0.65},
      {R"({"threshold_s":"90","ratio_threshold":null})", 60, 0.7},
      {R"({"threshold_s":18446744073709551615})", 300, 0.7},
      {R"({})", 60, 0.7},
      {R"([1,2])", 60, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    CameraOfflineDetector offline;
    CameraOcclusionDetector occlusion;
    // A previous value never survives a setting that falls back.
    offline.configure(json{{"threshold_s", 200}});
    occlusion.configure(json{{"ratio_threshold", 0.8}});
    offline.configure(json::parse(c.settings));
    occlusion.configure(json::parse(c.settings));
    EXPECT_EQ(offline.threshold_s(), c.threshold_s);
    EXPECT_DOUBLE_EQ(occlusion.ratio_threshold(), c.ratio_threshold);
  }
}

// Drives the offline detector through a timeline: at each second a new picture, the same
// picture again, or no frame.
class OfflineScript {
 public:
  enum Feed { kNew, kSame, kNone };

  explicit OfflineScript(int threshold_s = 60) {
    detector_.configure(json{{"threshold_s", threshold_s}});
  }

  std::vector<DetectorObservation> step(double t, Feed feed) {
    if (feed == kNew) frame_ = solid_frame(8, 6, static_cast<std::uint8_t>(16 * (++picture_ % 16)));
    return detector_.evaluate(feed == kNone ? nullptr : &frame_, at(t));
  }

  // Feeds `feed` every second from `from` to `to`, inclusive; returns the last observations.
  std::vector<DetectorObservation> run(int from, int to, Feed feed) {
    std::vector<DetectorObservation> last;
    for (int t = from; t <= to; ++t) last = step(t, feed);
    return last;
  }

 private:
  CameraOfflineDetector detector_;
  AnalysisFrame frame_;
  int picture_ = 0;
};

std::string details_of(const std::vector<DetectorObservation>& obs) {
  return base::dump_json(obs.at(0).details);
}

TEST(CameraOffline, TwoObservationsWithSharedDetails) {
  OfflineScript s;
  const auto obs = s.step(0, OfflineScript::kNew);
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].detector_id, "camera_offline");
  EXPECT_EQ(obs[1].detector_id, "link_unstable");
  for (const auto& o : obs) {
    EXPECT_EQ(o.subject, "");
    EXPECT_FALSE(o.score.has_value());
    EXPECT_FALSE(o.triggered);
    EXPECT_EQ(base::dump_json(o.details),
              R"({"cycle_count":0,"jitter_count":0,"outage_s":null,"reason":null})");
  }
}

TEST(CameraOffline, StreamDownFromTheFirstEvaluation) {
  OfflineScript s;
  struct Step {
    int t;
    bool triggered;
    const char* details;
  };
  const Step steps[] = {
      {0, false, R"({"cycle_count":0,"jitter_count":0,"outage_s":0,"reason":null})"},
      {59, false, R"({"cycle_count":0,"jitter_count":0,"outage_s":59,"reason":null})"},
      {60, true, R"({"cycle_count":0,"jitter_count":0,"outage_s":60,"reason":"stream_down"})"},
      {95, true, R"({"cycle_count":0,"jitter_count":0,"outage_s":95,"reason":"stream_down"})"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.t);
    const auto obs = s.step(st.t, OfflineScript::kNone);
    EXPECT_EQ(obs[0].triggered, st.triggered);
    EXPECT_FALSE(obs[1].triggered);
    EXPECT_EQ(details_of(obs), st.details);
  }
  // Seconds are whole seconds, rounded down: 59.9 s into an outage is not 60.
  OfflineScript fraction;
  fraction.step(0.5, OfflineScript::kNone);
  EXPECT_FALSE(fraction.step(60.4, OfflineScript::kNone)[0].triggered);
  EXPECT_TRUE(fraction.step(60.5, OfflineScript::kNone)[0].triggered);
}

TEST(CameraOffline, FrozenPictureCountsFromItsLastChangeAndKeepsItsKind) {
  OfflineScript s;
  s.run(0, 10, OfflineScript::kNew);  // the picture last changed at 10
  auto obs = s.run(11, 69, OfflineScript::kSame);
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_EQ(details_of(obs), R"({"cycle_count":0,"jitter_count":0,"outage_s":59,"reason":null})");
  obs = s.step(70, OfflineScript::kSame);
  EXPECT_TRUE(obs[0].triggered);
  EXPECT_EQ(details_of(obs),
            R"({"cycle_count":0,"jitter_count":0,"outage_s":60,"reason":"freeze"})");
  // Frames then stop altogether: still the same outage, still "freeze".
  obs = s.step(80, OfflineScript::kNone);
  EXPECT_EQ(details_of(obs),
            R"({"cycle_count":0,"jitter_count":0,"outage_s":70,"reason":"freeze"})");
  // A stream that goes down after frames counts from the last change as well.
  OfflineScript down;
  down.run(0, 5, OfflineScript::kNew);
  obs = down.step(65, OfflineScript::kNone);
  EXPECT_EQ(details_of(obs),
            R"({"cycle_count":0,"jitter_count":0,"outage_s":60,"reason":"stream_down"})");
}

TEST(CameraOffline, ShortOutagesAreJitterAlarmedOnesAreCycles) {
  OfflineScript s;
  s.step(0, OfflineScript::kNew);
  s.run(1, 59, OfflineScript::kNone);  // 59 s without frames
  auto obs = s.step(59.5, OfflineScript::kNew);
  EXPECT_EQ(details_of(obs), R"({"cycle_count":0,"jitter_count":1,"outage_s":null,"reason":null})");
  EXPECT_FALSE(obs[0].triggered);

  s.run(60, 130, OfflineScript::kNone);
  obs = s.step(131, OfflineScript::kNew);
  EXPECT_EQ(details_of(obs), R"({"cycle_count":1,"jitter_count":1,"outage_s":null,"reason":null})");
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_FALSE(obs[1].triggered);
}

// One alarmed outage: no frames from `start` + 1 until the alarm, then a new picture at `end`.
void alarmed_outage(OfflineScript& s, int start, int end) {
  s.step(start, OfflineScript::kNew);
  const auto obs = s.run(start + 1, end - 1, OfflineScript::kNone);
  ASSERT_TRUE(obs[0].triggered || obs[1].triggered) << start;
  s.step(end, OfflineScript::kNew);
}

TEST(CameraOffline, ThreeAlarmedOutagesInTenMinutesMakeTheLinkUnstable) {
  OfflineScript s;
  alarmed_outage(s, 0, 62);
  alarmed_outage(s, 63, 125);
  auto obs = s.step(126, OfflineScript::kNew);
  EXPECT_FALSE(obs[1].triggered);  // two are not yet unstable
  alarmed_outage(s, 127, 189);
  obs = s.step(190, OfflineScript::kNew);
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_TRUE(obs[1].triggered);
  EXPECT_EQ(details_of(obs), R"({"cycle_count":3,"jitter_count":0,"outage_s":null,"reason":null})");

  // A further outage while unstable is carried by link_unstable, not camera_offline.
  obs = s.run(191, 260, OfflineScript::kNone);
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_TRUE(obs[1].triggered);
  EXPECT_EQ(details_of(obs),
            R"({"cycle_count":3,"jitter_count":0,"outage_s":70,"reason":"stream_down"})");
  s.step(261, OfflineScript::kNew);  // the last alarmed outage ends at 261

  obs = s.step(261 + 1799, OfflineScript::kNew);
  EXPECT_TRUE(obs[1].triggered);
  obs = s.step(261 + 1800, OfflineScript::kNew);
  EXPECT_FALSE(obs[1].triggered);
  EXPECT_EQ(details_of(obs), R"({"cycle_count":4,"jitter_count":0,"outage_s":null,"reason":null})");

  // The history was emptied: one more alarmed outage raises camera_offline again.
  obs = s.run(261 + 1801, 261 + 1801 + 60, OfflineScript::kNone);
  EXPECT_TRUE(obs[0].triggered);
  EXPECT_FALSE(obs[1].triggered);
}

TEST(CameraOffline, AlarmedOutagesSpreadOverMoreThanTenMinutesStayStable) {
  OfflineScript s;
  alarmed_outage(s, 0, 62);
  alarmed_outage(s, 300, 362);
  alarmed_outage(s, 600, 663);  // the first ended 601 s before this one
  auto obs = s.step(664, OfflineScript::kNew);
  EXPECT_FALSE(obs[1].triggered);
  obs = s.run(665, 725, OfflineScript::kNone);
  EXPECT_TRUE(obs[0].triggered);
  // Ending at 726 leaves the ends at 362, 663 and 726 within 600 s: unstable.
  obs = s.step(726, OfflineScript::kNew);
  EXPECT_TRUE(obs[1].triggered);
}

TEST(FrameFingerprint, SamplesTopBitsOfAboutAThousandBytes) {
  const auto base = noise_frame(64, 48, 1);
  EXPECT_EQ(frame_fingerprint(base), frame_fingerprint(noise_frame(64, 48, 1)));
  EXPECT_NE(frame_fingerprint(base), frame_fingerprint(noise_frame(64, 48, 2)));
  // Low four bits are ignored; a byte between two samples is not read.
  auto low = base;
  for (auto& b : low.rgb) b = static_cast<std::uint8_t>((b & 0xF0) | ((b + 5) & 0x0F));
  EXPECT_EQ(frame_fingerprint(low), frame_fingerprint(base));
  auto between = base;
  const std::size_t step = base.rgb.size() / 1024;
  ASSERT_GT(step, 1u);
  between.rgb[step + 1] ^= 0xF0;
  EXPECT_EQ(frame_fingerprint(between), frame_fingerprint(base));
  auto sampled = base;
  sampled.rgb[step] ^= 0xF0;
  EXPECT_NE(frame_fingerprint(sampled), frame_fingerprint(base));
  EXPECT_EQ(frame_fingerprint(AnalysisFrame{}), 14695981039346656037ULL);
}

// Columns alternating between two grey levels: every cell's deviation is half their
// difference, the mean neighbour difference the whole of it.
AnalysisFrame stripes(std::uint8_t a, std::uint8_t b) {
  return gray_frame(160, 120, [=](std::uint32_t x, std::uint32_t) { return x % 2 ? b : a; });
}

TEST(FlatnessStats, SyntheticFrames) {
  struct Case {
    const char* name;
    AnalysisFrame frame;
    double flat_ratio;
    double mean_luma;
    double edge_energy;
  };
  AnalysisFrame short_rgb = solid_frame(32, 24, 200);
  short_rgb.rgb.resize(short_rgb.rgb.size() - 3);
  AnalysisFrame half = gray_frame(160, 120, [](std::uint32_t x, std::uint32_t y) {
    return x < 80 ? std::uint8_t{0} : static_cast<std::uint8_t>((x * 37 + y * 91) % 256);
  });
  const Case cases[] = {
      {"black", solid_frame(64, 48, 0), 1.0, 0.0, 0.0},
      {"black large", solid_frame(640, 360, 0), 1.0, 0.0, 0.0},
      {"white", solid_frame(50, 30, 255), 1.0, 255.0, 0.0},
      {"one pixel wide",
       gray_frame(1, 40, [](auto, std::uint32_t y) { return static_cast<std::uint8_t>(y * 6); }),
       0.0, 117.0, 0.0},
      {"pixel checkerboard", checkerboard_frame(64, 48, 1, 0, 255), 0.0, 127.5, 255.0},
      {"stripes 45/55", stripes(45, 55), 0.0, 50.0, 10.0},
      {"stripes 48/52", stripes(48, 52), 1.0, 50.0, 4.0},
      {"left half black", half, 0.5, -1, -1},
      {"short rgb", short_rgb, 1.0, 0.0, 0.0},
      {"no pixels", solid_frame(0, 10, 9), 1.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = frame_flatness_stats(c.frame);
    EXPECT_DOUBLE_EQ(s.flat_ratio, c.flat_ratio);
    if (c.mean_luma >= 0) {
      EXPECT_DOUBLE_EQ(s.mean_luma, c.mean_luma);
    }
    if (c.edge_energy >= 0) {
      EXPECT_DOUBLE_EQ(s.edge_energy, c.edge_energy);
    }
  }
}

TEST(FlatnessStats, TinyFramesFillAllCellsWithSharedPixels) {
  // 3 x 2: the bands overlap and every cell holds a single pixel, so all 192 are flat.
  EXPECT_DOUBLE_EQ(frame_flatness_stats(checkerboard_frame(3, 2, 1, 0, 255)).flat_ratio, 1.0);
  // 32 x 2 with one-pixel stripes: every column band holds one dark and one bright pixel.
  const auto s = frame_flatness_stats(
      gray_frame(32, 2, [](std::uint32_t x, std::uint32_t) { return x % 2 ? 200 : 0; }));
  EXPECT_DOUBLE_EQ(s.flat_ratio, 0.0);
}

TEST(CameraOcclusion, CoveredNoisyFrozenAndMissingFrames) {
  CameraOcclusionDetector d;
  auto obs = d.evaluate(nullptr, kT0);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].detector_id, "camera_occlusion");
  EXPECT_FALSE(obs[0].score.has_value());
  EXPECT_TRUE(obs[0].details.is_null());
  EXPECT_FALSE(obs[0].triggered);

  const auto black = solid_frame(64, 48, 0);
  obs = d.evaluate(&black, kT0);
  EXPECT_TRUE(obs[0].triggered);
  EXPECT_EQ(obs[0].score, 1.0F);
  EXPECT_EQ(base::dump_json(obs[0].details),
            R"({"edge_energy":0.0,"flat_ratio":1.0,"mean_luma":0.0})");
  EXPECT_FALSE(d.texture_baseline().has_value());

  const auto noise = noise_frame(64, 48, 7);
  obs = d.evaluate(&noise, kT0);
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_LT(*obs[0].score, 0.1F);
  const auto baseline = d.texture_baseline();
  ASSERT_TRUE(baseline.has_value());

  obs = d.evaluate(&noise, kT0);
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_FALSE(obs[0].score.has_value());
  EXPECT_EQ(base::dump_json(obs[0].details), R"({"reason":"frozen_frame"})");
  EXPECT_EQ(d.texture_baseline(), baseline);
}

TEST(CameraOcclusion, ScoreIsTheFlatRatioAsAFloat) {
  CameraOcclusionDetector d;
  d.configure(json{{"ratio_threshold", 0.5}});
  // The top 7 of the 12 cell rows are black, the rest textured.
  const auto top = gray_frame(160, 120, [](std::uint32_t x, std::uint32_t y) {
    return y < 70 ? std::uint8_t{0} : static_cast<std::uint8_t>((x * 37 + y * 91) % 256);
  });
  const auto obs = d.evaluate(&top, kT0);
  EXPECT_TRUE(obs[0].triggered);
  EXPECT_EQ(obs[0].score, static_cast<float>(7.0 / 12));
  EXPECT_EQ(base::dump_json(json(static_cast<double>(*obs[0].score))), "0.5833333134651184");
  EXPECT_DOUBLE_EQ(obs[0].details.at("flat_ratio").get<double>(), 7.0 / 12);
}

TEST(CameraOcclusion, EvenButTexturedPictureEscapesAgainstTheBaseline) {
  struct Case {
    const char* name;
    AnalysisFrame learn;    // sets the baseline to its texture
    AnalysisFrame flatish;  // every cell flat
    bool triggered;
    double baseline_after;
  };
  const Case cases[] = {
      // Baseline 10/50 = 0.2; texture 4/50 = 0.08 ≥ 0.07: a plain scene, baseline 0.194.
      {"escape", stripes(45, 55), stripes(48, 52), false, 0.95 * 0.2 + 0.05 * 0.08},
      // Texture 2/50 = 0.04 < 0.07: occluded, baseline kept.
      {"covered", stripes(45, 55), stripes(49, 51), true, 0.2},
      // Checkerboard baseline 255/127.5 = 2; stripes 48/52 are far below 0.35 of it.
      {"large baseline", checkerboard_frame(64, 48, 1, 0, 255), stripes(48, 52), true, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOcclusionDetector d;
    EXPECT_FALSE(d.evaluate(&c.learn, kT0)[0].triggered);
    const auto obs = d.evaluate(&c.flatish, kT0);
    EXPECT_EQ(obs[0].triggered, c.triggered);
    EXPECT_EQ(obs[0].score, 1.0F);
    ASSERT_TRUE(d.texture_baseline().has_value());
    EXPECT_NEAR(*d.texture_baseline(), c.baseline_after, 1e-12);
  }
  // Without a baseline the same textured but flat picture counts as covered.
  CameraOcclusionDetector fresh;
  const auto flatish = stripes(48, 52);
  EXPECT_TRUE(fresh.evaluate(&flatish, kT0)[0].triggered);
  EXPECT_FALSE(fresh.texture_baseline().has_value());
}

}  // namespace
}  // namespace hub::vision
