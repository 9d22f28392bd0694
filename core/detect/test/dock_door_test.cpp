/*
 * Exercises the dock door detector, which compares the brightness of a region, cut into 8 x 6
 * blocks, with a baseline taken while the door was closed. Configuration supplies the region, the
 * 48 baseline values and two score limits; each evaluation then gives one observation. Between the
 * two limits the detector keeps its previous answer, so the order of frames matters. The last
 * tests call the block measurement directly, with regions and frames at the limits of what can be
 * read.
 */
#include "core/detect/dock_door.hpp"

#include <gtest/gtest.h>

#include "testing/synthetic_frames.hpp"

namespace hub::vision {
namespace {

using hub::testing::gray_frame;
using hub::testing::solid_frame;
using nlohmann::json;

// All evaluations use this one moment, so results here depend on the frames and never on elapsed
// time.
const auto kNow = std::chrono::system_clock::time_point{};

json whole_frame_roi() { return json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}; }

json blocks_of(double level) { return json(std::vector<double>(kDoorBlocks, level)); }

// The open score is capped at 0.6 and the close score has a floor of 0.02. A close score that is
// not below the open score becomes half of it: 0.3 and 0.3 give 0.15. Values that are not numbers
// fall back to the defaults 0.18 and 0.1.
TEST(DockDoorConfigure, ScoresClampAndStayOrdered) {
  struct Case {
    const char* settings;
    double open;
    double close;
  };
  const Case cases[] = {
      {R"({})", 0.18, 0.1},
      {R"({"open_score":0.05,"close_score":0.5})", 0.05, 0.025},
      {R"({"open_score":0.7})", 0.6, 0.1},
      {R"({"close_score":0.01})", 0.18, 0.02},
      {R"({"open_score":"0.3","close_score":"x"})", 0.18, 0.1},
      {R"({"open_score":0.3,"close_score":0.3})", 0.3, 0.15},
      {R"({"open_score":1,"close_score":0})", 0.6, 0.02},
      {R"("not an object")", 0.18, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    DockDoorOpenDetector d;
    // Sets other values first, so a setting left out of the second call must return to its default
    // rather than keep 0.4 or 0.3.
    d.configure(json{{"open_score", 0.4}, {"close_score", 0.3}});
    d.configure(json::parse(c.settings));
    EXPECT_DOUBLE_EQ(d.open_score(), c.open);
    EXPECT_DOUBLE_EQ(d.close_score(), c.close);
  }
}

TEST(DockDoorConfigure, BaselineNeedsExactly48Numbers) {
  // Holds 48 numbers plus 5 texts and 4 nulls, 57 entries in all, so the count has to be taken
  // after the others are skipped.
  json mixed = json::array();
  for (std::size_t i = 0; i < kDoorBlocks; ++i) {
    mixed.push_back(i);
    if (i % 10 == 0) mixed.push_back("x");
    if (i % 13 == 0) mixed.push_back(nullptr);
  }
  struct Case {
    const char* name;
    json blocks;
    bool baseline;
  };
  const Case cases[] = {
      {"48", blocks_of(10), true},
      {"47", json(std::vector<double>(47, 10)), false},
      {"49", json(std::vector<double>(49, 10)), false},
      {"48 mixed with texts and nulls", mixed, true},
      {"an object", json{{"0", 1}}, false},
      {"missing", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockDoorOpenDetector d;
    json settings{{"roi", whole_frame_roi()}};
    // A null row stands for leaving the key out altogether.
    if (!c.blocks.is_null()) settings["baseline_blocks"] = c.blocks;
    d.configure(settings);
    EXPECT_EQ(d.has_baseline(), c.baseline);
  }
  // The mixed list is read as its numbers in order: a frame matching them scores 0.
  DockDoorOpenDetector d;
  d.configure(json{{"roi", whole_frame_roi()}, {"baseline_blocks", mixed}});
  // Each block is 6 pixels wide and 1 high, and has the level row * 8 + column, so block i
  // measures exactly i, the same as the baseline. A number lost or shifted while skipping would
  // give a score above 0.
  const auto frame = gray_frame(48, 6, [](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>(y * 8 + x / 6);
  });
  EXPECT_EQ(d.evaluate(&frame, kNow)[0].score, 0.0F);
}

TEST(DockDoor, ReportsWhatPreventsAMeasurement) {
  const auto frame = solid_frame(40, 30, 100);
  struct Case {
    const char* name;
    bool with_frame;
    json settings;
    const char* reason;
  };
  // A missing frame is reported first, even when region and baseline are missing too. A region
  // that does not parse counts as no region.
  const Case cases[] = {
      {"nothing at all", false, json::object(), "no_frame"},
      {"no frame but configured", false,
       json{{"roi", whole_frame_roi()}, {"baseline_blocks", blocks_of(100)}}, "no_frame"},
      {"no region", true, json{{"baseline_blocks", blocks_of(100)}}, "roi_missing"},
      {"invalid region", true,
       json{{"roi", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}}}, {"baseline_blocks", blocks_of(1)}},
       "roi_missing"},
      {"no baseline", true, json{{"roi", whole_frame_roi()}}, "baseline_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockDoorOpenDetector d;
    d.configure(c.settings);
    const auto obs = d.evaluate(c.with_frame ? &frame : nullptr, kNow);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].detector_id, "dock_door_open");
    // The score is absent rather than 0, because 0 would mean a measured, closed door.
    EXPECT_FALSE(obs[0].score.has_value());
    EXPECT_FALSE(obs[0].triggered);
    EXPECT_EQ(obs[0].details, (json{{"door_state", "unknown"}, {"reason", c.reason}}));
  }
}

// With the default limits the door opens from 0.18 * 255 = 45.9 levels of difference and closes at
// 25.5 or less.
TEST(DockDoor, OpensAtTheOpenScoreAndClosesAtTheCloseScore) {
  DockDoorOpenDetector d;
  d.configure(json{{"door_ref", "DOCK-02"},
                   {"roi", {{"x", 0.25}, {"y", 0.25}, {"w", 0.5}, {"h", 0.5}}},
                   {"baseline_blocks", blocks_of(100)}});
  struct Step {
    std::uint8_t level;  // the door region's grey level; the baseline is 100
    bool open;
    double score;
  };
  // The steps run on one detector and must stay in order. Level 135 differs by 35, between the
  // limits, so it reads closed at first, open after 151 and closed again after 120. Level 49 is
  // darker than the baseline by 51 and counts like 151, which is brighter by 51.
  const Step steps[] = {
      {100, false, 0.0},        {135, false, 35.0 / 255}, {151, true, 51.0 / 255},
      {135, true, 35.0 / 255},  {49, true, 51.0 / 255},   {120, false, 20.0 / 255},
      {135, false, 35.0 / 255},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(int{st.level});
    // Outside the region the picture is noise; it must not count.
    const auto frame = gray_frame(64, 48, [&](std::uint32_t x, std::uint32_t y) {
      // A quarter to three quarters of 64 x 48 is columns 16 to 47 and rows 12 to 35, the right
      // and bottom bounds excluded.
      const bool inside = x >= 16 && x < 48 && y >= 12 && y < 36;
      return inside ? st.level : static_cast<std::uint8_t>((x * 73 + y * 31) % 256);
    });
    const auto obs = d.evaluate(&frame, kNow);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].subject, "DOCK-02");
    EXPECT_EQ(obs[0].triggered, st.open);
    // The observation carries a float, while the details keep the double, hence the cast here and
    // the tolerance below.
    EXPECT_EQ(obs[0].score, static_cast<float>(st.score));
    EXPECT_EQ(obs[0].details.at("door_state"), st.open ? "open" : "closed");
    EXPECT_NEAR(obs[0].details.at("score").get<double>(), st.score, 1e-12);
  }
  // 51 levels is 0.2; 35 about 0.137; 20 about 0.078.
  EXPECT_NEAR(51.0 / 255, 0.2, 1e-12);
}

// Level 135 tells the two states apart: a detector that had forgotten the open door would call it
// closed.
TEST(DockDoor, StateSurvivesReconfigurationAndUnmeasuredFrames) {
  DockDoorOpenDetector d;
  const json settings{{"roi", whole_frame_roi()}, {"baseline_blocks", blocks_of(100)}};
  d.configure(settings);
  const auto open = solid_frame(40, 30, 160);
  const auto between = solid_frame(40, 30, 135);
  EXPECT_TRUE(d.evaluate(&open, kNow)[0].triggered);
  // Not triggered here means not measured; the remembered open state is left alone.
  EXPECT_FALSE(d.evaluate(nullptr, kNow)[0].triggered);
  d.configure(settings);
  const auto obs = d.evaluate(&between, kNow);
  EXPECT_TRUE(obs[0].triggered);
  EXPECT_EQ(obs[0].subject, "");
  EXPECT_EQ(obs[0].details.at("door_state"), "open");
}

// Each pixel serves two blocks across and two down. Block row 2, column 5 reads x = 4 + 5 / 2 = 6
// and y = 3 + 2 / 2 = 4 with integer division, so its level is 6 + 40 = 46.
TEST(DoorBlockLuma, SmallRegionRepeatsItsPixels) {
  // 0.1 x 0.1 of 40 x 30 is columns 4..7 and rows 3..5: 4 x 3 pixels for 48 blocks.
  const auto frame = gray_frame(40, 30, [](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>(x + 10 * y);
  });
  const auto blocks = door_block_luma(frame, {0.1, 0.1, 0.1, 0.1});
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_DOUBLE_EQ(blocks[j * 8 + k], double(4 + k / 2) + 10.0 * double(3 + j / 2))
          << j << "," << k;
    }
  }
}

// Pixels that cannot be read give 0 instead of an error.
TEST(DoorBlockLuma, NeverReadsBeyondTheFrame) {
  const auto frame = solid_frame(40, 30, 90);
  // Right and bottom edges: the region keeps one column or row outside the frame.
  for (const NormalizedRoi roi :
       {NormalizedRoi{1, 0, 0, 1}, NormalizedRoi{0, 1, 1, 0}, NormalizedRoi{1, 1, 0, 0}}) {
    for (const double v : door_block_luma(frame, roi)) EXPECT_EQ(v, 0.0);
  }
  // A frame whose bytes stop short of width x height: missing pixels count as outside.
  auto cut = solid_frame(40, 30, 90);
  // Blocks are 5 x 5 pixels, so 15 whole rows fill the first three block rows, 24 blocks. The two
  // spare bytes fall in block 24, which must still be 0: an incomplete pixel is not used.
  cut.rgb.resize(40 * 15 * 3 + 2);  // 15 rows and part of a pixel
  const auto blocks = door_block_luma(cut, {0, 0, 1, 1});
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(blocks[i], 90.0) << i;
  for (std::size_t i = 24; i < 48; ++i) EXPECT_EQ(blocks[i], 0.0) << i;
  // Declared size without any bytes.
  AnalysisFrame empty;
  // The declared size alone must not be relied on; the bytes present decide what can be read.
  empty.width = 640;
  empty.height = 360;
  for (const double v : door_block_luma(empty, {0, 0, 1, 1})) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace hub::vision
