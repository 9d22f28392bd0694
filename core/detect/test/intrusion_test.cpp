/*
 * Checks which detections an intrusion detector counts, how its settings are clamped, and what it
 * reports when the frame, the backend or the detection itself fails. A scripted backend replaces
 * the model: a test queues a result, evaluate() makes the detector call detect(), and that call
 * takes the result from the front of the queue. Fixture shares the backend with the detector, so
 * tests can both feed it and read back which frames reached it. Results must therefore be queued
 * before the evaluation that is to use them.
 */
#include "core/detect/intrusion.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/base/json_write.hpp"
#include "testing/synthetic_frames.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;

// One fixed instant serves every evaluation, so no expectation here depends on time passing.
const auto kNow = std::chrono::system_clock::time_point{};

// Hands out scripted results, one per call, and remembers the frame sizes it was given.
class ScriptedBackend final : public DetectionBackend {
 public:
  std::deque<std::expected<std::vector<Detection>, std::string>> results;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;

  // The size is recorded before a result is chosen, so calls that return an error are counted in
  // `seen` as well. With nothing queued the call succeeds with no detections.
  std::expected<std::vector<Detection>, std::string> detect(const AnalysisFrame& frame) override {
    seen.emplace_back(frame.width, frame.height);
    if (results.empty()) return std::vector<Detection>{};
    auto r = std::move(results.front());
    results.pop_front();
    return r;
  }
  std::string name() const override { return "yolox_nano_fake"; }
};

struct Fixture {
  // Must stay declared before the detector, whose initializer copies this pointer; members are
  // initialized in declaration order.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  IntrusionDetector detector{backend};
  AnalysisFrame frame = hub::testing::noise_frame(64, 36, 3);

  // Queues a successful result only; a test that needs a backend error fills the queue itself.
  // at(0) throws on an empty list, where plain indexing would be undefined.
  DetectorObservation run(std::vector<Detection> detections) {
    backend->results.emplace_back(std::move(detections));
    auto obs = detector.evaluate(&frame, kNow);
    EXPECT_EQ(obs.size(), 1u);
    return obs.at(0);
  }
};

TEST(IntrusionFilter, ClassScoreAndBoxCentre) {
  const std::optional<NormalizedRoi> none;
  const std::optional<NormalizedRoi> quarter = NormalizedRoi{0.5, 0.5, 0.5, 0.5};
  struct Case {
    const char* label;
    float score;
    Bbox bbox;
    // A reference, so the two regions above must outlive the table.
    const std::optional<NormalizedRoi>& roi;
    bool counts;
  };
  // Boxes are given as corners and the region as origin and size, so `quarter` spans 0.5 to 1 on
  // both axes. The box 0.6, 0.1, 0.9, 0.45 has its centre at 0.75, 0.275: inside across, outside
  // down, so it does not count. The score limit is inclusive without tolerance, as the nearest
  // float below 0.5 fails. Labels must match exactly, including case and blanks.
  const Case cases[] = {
      {"person", 0.5F, {0, 0, 1, 1}, none, true},
      {"person", 0.49F, {0, 0, 1, 1}, none, false},
      {"person", std::nextafter(0.5F, 0.0F), {0, 0, 1, 1}, none, false},
      {"bicycle", 0.9F, {0, 0, 1, 1}, none, true},
      {"car", 0.9F, {0, 0, 1, 1}, none, true},
      {"motorcycle", 0.9F, {0, 0, 1, 1}, none, true},
      {"bus", 0.9F, {0, 0, 1, 1}, none, true},
      {"truck", 0.9F, {0, 0, 1, 1}, none, true},
      {"dog", 0.9F, {0, 0, 1, 1}, none, false},
      {"train", 0.9F, {0, 0, 1, 1}, none, false},
      {"Person", 0.9F, {0, 0, 1, 1}, none, false},
      {"person ", 0.9F, {0, 0, 1, 1}, none, false},
      // The centre 0.5, 0.5 lies on the region's edge and belongs to it.
      {"person", 0.9F, {0.4F, 0.4F, 0.6F, 0.6F}, quarter, true},
      {"person", 0.9F, {0.2F, 0.2F, 0.4F, 0.4F}, quarter, false},
      {"person", 0.9F, {0.9F, 0.9F, 1.0F, 1.0F}, quarter, true},
      {"person", 0.9F, {0.6F, 0.1F, 0.9F, 0.45F}, quarter, false},
      // A person in the lower right quarter of a 1280 x 720 frame, in frame fractions.
      {"person", 0.7F, {0.7F, 0.55F, 0.8F, 0.95F}, quarter, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.score));
    EXPECT_EQ(intrusion_class_filter({c.label, c.bbox, c.score}, 0.5F, c.roi), c.counts);
  }
}

TEST(IntrusionConfigure, ClampsConfidenceAndReplacesTheRegion) {
  struct Case {
    const char* settings;
    float min_confidence;
    bool roi;
  };
  // Numbers are clamped to 0.1 through 0.95, while a string falls back to the default 0.5. A
  // region with zero width and no height is dropped, not repaired.
  const Case cases[] = {
      {R"({})", 0.5F, false},
      {R"({"min_confidence":0.05})", 0.1F, false},
      {R"({"min_confidence":1})", 0.95F, false},
      {R"({"min_confidence":0.7})", 0.7F, false},
      {R"({"min_confidence":"0.7"})", 0.5F, false},
      {R"({"roi":{"x":0.5,"y":0.5,"w":0.5,"h":0.5}})", 0.5F, true},
      {R"({"roi":{"x":0.5,"y":0.5,"w":0}})", 0.5F, false},
      {R"(7)", 0.5F, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    IntrusionDetector d(nullptr);
    // Starts from a region and a confidence that differ from the defaults, so a value surviving
    // the second configure() would show.
    d.configure(json{{"roi", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}, {"min_confidence", 0.9}});
    d.configure(json::parse(c.settings));
    EXPECT_EQ(d.min_confidence(), c.min_confidence);
    EXPECT_EQ(d.roi().has_value(), c.roi);
  }
}

TEST(Intrusion, ReasonsWithoutAFinding) {
  IntrusionDetector without(nullptr);
  // The missing frame is reported ahead of the missing backend. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(without.evaluate(nullptr, kNow).at(0).details, (json{{"reason", "no_frame"}}));
  const auto frame = hub::testing::solid_frame(8, 8, 1);
  const auto obs = without.evaluate(&frame, kNow);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].detector_id, "intrusion");
  EXPECT_EQ(obs[0].details, (json{{"reason", "backend_unavailable"}}));
  EXPECT_FALSE(obs[0].triggered);
  EXPECT_FALSE(obs[0].score.has_value());

  Fixture f;
  EXPECT_EQ(f.detector.evaluate(nullptr, kNow).at(0).details, (json{{"reason", "no_frame"}}));
  EXPECT_TRUE(f.backend->seen.empty());
}

TEST(Intrusion, KeepsCountedDetectionsInBackendOrder) {
  Fixture f;
  // The dog fails on class and the person on score, 0.49 against the default 0.5.
  auto obs = f.run({{"dog", {0, 0, 1, 1}, 0.9F}, {"person", {0, 0, 1, 1}, 0.49F}});
  EXPECT_FALSE(obs.triggered);
  EXPECT_FALSE(obs.score.has_value());
  EXPECT_EQ(base::dump_json(obs.details), R"({"backend":"yolox_nano_fake","objects":[]})");

  obs = f.run({{"person", {0.1F, 0.2F, 0.3F, 0.9F}, 0.8F},
               {"cat", {0, 0, 1, 1}, 0.7F},
               {"truck", {0.5F, 0.5F, 1, 1}, 0.62F}});
  EXPECT_TRUE(obs.triggered);
  EXPECT_EQ(obs.score, 0.8F);
  EXPECT_EQ(obs.subject, "");
  // The floats are widened to double before printing, so 0.1F appears as 0.10000000149011612. The
  // cat between the two counted objects leaves no gap in the list.
  EXPECT_EQ(base::dump_json(obs.details),
            R"({"backend":"yolox_nano_fake","objects":[)"
            R"({"bbox":[0.10000000149011612,0.20000000298023224,0.30000001192092896,)"
            R"(0.8999999761581421],"class":"person","confidence":0.800000011920929},)"
            R"({"bbox":[0.5,0.5,1.0,1.0],"class":"truck","confidence":0.6200000047683716}]})");
  EXPECT_EQ(f.backend->seen.back(), (std::pair<std::uint32_t, std::uint32_t>{64, 36}));
}

TEST(Intrusion, RegionAndConfidenceFromSettings) {
  Fixture f;
  f.detector.configure(
      json{{"roi", {{"x", 0.5}, {"y", 0.5}, {"w", 0.5}, {"h", 0.5}}}, {"min_confidence", 0.6}});
  // The person's centre, 0.3, lies outside the region and the bus misses 0.6 by 0.01. Only the car
  // is left, so the score is 0.61 although a stronger detection, 0.95, was seen.
  auto obs = f.run({{"person", {0.2F, 0.2F, 0.4F, 0.4F}, 0.95F},
                    {"car", {0.6F, 0.6F, 0.9F, 0.9F}, 0.61F},
                    {"bus", {0.6F, 0.6F, 0.9F, 0.9F}, 0.59F}});
  EXPECT_TRUE(obs.triggered);
  EXPECT_EQ(obs.score, 0.61F);
  ASSERT_EQ(obs.details.at("objects").size(), 1u);
  EXPECT_EQ(obs.details.at("objects")[0].at("class"), "car");
  // A later configuration without "roi" drops the region.
  f.detector.configure(json{{"min_confidence", 0.6}});
  // The box rejected above counts now that no region applies.
  obs = f.run({{"person", {0.2F, 0.2F, 0.4F, 0.4F}, 0.95F}});
  EXPECT_TRUE(obs.triggered);
}

TEST(Intrusion, BackendErrorIsReportedAndTheNextFrameTriedAfresh) {
  Fixture f;
  // Queued directly because run() can only queue successes.
  f.backend->results.emplace_back(std::unexpected(std::string("YOLOX 共享后端锁中毒")));
  auto obs = f.detector.evaluate(&f.frame, kNow).at(0);
  EXPECT_FALSE(obs.triggered);
  EXPECT_FALSE(obs.score.has_value());
  EXPECT_EQ(base::dump_json(obs.details),
            R"({"error":"YOLOX 共享后端锁中毒","reason":"backend_error"})");
  obs = f.run({{"person", {0, 0, 1, 1}, 0.9F}});
  EXPECT_TRUE(obs.triggered);
  // Two calls, the failed one and the next: an error must not stop the detector from using its
  // backend again.
  EXPECT_EQ(f.backend->seen.size(), 2u);
}

}  // namespace
}  // namespace hub::vision
