/*
 * Exercises the steps around the network as plain functions, with no model loaded: a frame drawn
 * into the input canvas, raw output decoded to canvas boxes, and decoded rows turned into labelled
 * detections. Small builders make frames whose pixels encode their own position and rows with
 * chosen scores, so the expected values can be worked out by hand. Box tests go through one helper
 * that derives the scale from the frame size as the letterbox does. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/detect/yolox_pipeline.hpp"

namespace hub::vision {
namespace {

constexpr std::uint32_t S = kYoloxInputSize;
constexpr float kPadValue = 114.0F / 255.0F;

AnalysisFrame frame_of(std::uint32_t w, std::uint32_t h) {
  AnalysisFrame f;
  f.width = w;
  f.height = h;
  f.rgb.resize(std::size_t{w} * h * 3);
  // Each pixel tells where it came from: R = x mod 256, G = y mod 256, B = 7.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.rgb[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x % 256);
      p[1] = static_cast<std::uint8_t>(y % 256);
      p[2] = 7;
    }
  }
  return f;
}

// The canvas is planar, not interleaved: the whole R plane of S×S floats comes first, then G, then
// B. With S = 416, channel 1 at (y 2, x 3) is element 173056 + 832 + 3.
float at(const std::vector<float>& canvas, int c, std::uint32_t y, std::uint32_t x) {
  return canvas[static_cast<std::size_t>(c) * S * S + std::size_t{y} * S + x];
}

// The expected scale and drawn size are written out by hand: 1280×720 gives r = min(416/1280,
// 416/720) = 0.325, so 416 × 234 canvas pixels are drawn.
struct LetterboxCase {
  std::uint32_t w, h;
  double r;
  std::uint32_t drawn_w, drawn_h;
};

class LetterboxTest : public ::testing::TestWithParam<LetterboxCase> {};

TEST_P(LetterboxTest, DrawsTheFrameTopLeftByNearestNeighbourAndPadsTheRest) {
  const LetterboxCase& c = GetParam();
  AnalysisFrame f = frame_of(c.w, c.h);
  // Neither a picture value nor the padding can be -1, so a canvas cell left unwritten fails the
  // comparisons below.
  std::vector<float> canvas(3 * S * S, -1.0F);
  Letterbox lb = yolox_letterbox(f, S, canvas.data());
  EXPECT_NEAR(lb.r, c.r, 1e-12);
  EXPECT_EQ(lb.drawn_w, c.drawn_w);
  EXPECT_EQ(lb.drawn_h, c.drawn_h);
  for (std::uint32_t y = 0; y < S; ++y) {
    for (std::uint32_t x = 0; x < S; ++x) {
      if (x < c.drawn_w && y < c.drawn_h) {
        // The source pixel is the truncated quotient: canvas x 415 at r = 0.325 gives 1276.9, so
        // column 1276. The cap keeps a rounded-up quotient inside the frame.
        auto sx = std::min<std::uint32_t>(c.w - 1, static_cast<std::uint32_t>(x / c.r));
        auto sy = std::min<std::uint32_t>(c.h - 1, static_cast<std::uint32_t>(y / c.r));
        ASSERT_EQ(at(canvas, 0, y, x), static_cast<float>(sx % 256) / 255.0F) << x << "," << y;
        ASSERT_EQ(at(canvas, 1, y, x), static_cast<float>(sy % 256) / 255.0F) << x << "," << y;
        ASSERT_EQ(at(canvas, 2, y, x), 7.0F / 255.0F);
      } else {
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(at(canvas, ch, y, x), kPadValue) << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LetterboxTest,
    ::testing::Values(LetterboxCase{1280, 720, 0.325, 416, 234},       // wide camera picture
                      LetterboxCase{416, 416, 1.0, 416, 416},          // copied pixel for pixel
                      LetterboxCase{104, 52, 4.0, 416, 208},           // enlarged, pixels repeated
                      LetterboxCase{2000, 1, 0.208, 416, 1},           // nh is 0, one row drawn
                      LetterboxCase{1, 3000, 416.0 / 3000, 1, 416}));  // nw is 0, one column

TEST(Letterbox, EnlargedFrameRepeatsEachSourcePixel) {
  AnalysisFrame f = frame_of(104, 52);
  std::vector<float> canvas(3 * S * S);
  yolox_letterbox(f, S, canvas.data());
  // At scale 4, canvas columns 0 to 3 show source column 0 and columns 4 to 7 show source column
  // 1.
  for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(at(canvas, 0, 0, x), (x / 4) / 255.0F) << x;
}

// A decoded row in canvas pixels: centre, size, objectness and some class scores.
YoloxRow row(float cx, float cy, float w, float h, float obj,
             std::initializer_list<std::pair<int, float>> classes) {
  // Starts with all elements zero, so a class that is not listed scores 0 and can't win.
  YoloxRow r{};
  r[0] = cx;
  r[1] = cy;
  r[2] = w;
  r[3] = h;
  r[4] = obj;
  for (auto [c, s] : classes) r[5 + static_cast<std::size_t>(c)] = s;
  return r;
}

// With the default S×S frame the scale is 1, so a canvas coordinate divided by 416 is directly the
// expected box fraction.
std::vector<Detection> post(const std::vector<YoloxRow>& rows, std::uint32_t w = S,
                            std::uint32_t h = S) {
  double r = std::min(double{S} / w, double{S} / h);
  return yolox_postprocess(rows, r, w, h, kYoloxScoreThreshold);
}

// The negative objectness case pairs -1 with a class score of -1: the product is +1, so only the
// check on objectness itself can reject it. The cases at 0.0999 and 0.1 pin the threshold as
// inclusive.
TEST(YoloxPostprocess, ScoreIsObjectnessTimesBestClassAndMustReachTheThreshold) {
  struct Case {
    const char* what;
    YoloxRow r;
    std::size_t found;
  };
  const Case cases[] = {
      {"objectness 0 with a sure class", row(100, 100, 10, 10, 0.0F, {{0, 1.0F}}), 0},
      {"negative objectness", row(100, 100, 10, 10, -1.0F, {{0, -1.0F}}), 0},
      {"NaN objectness", row(100, 100, 10, 10, std::nanf(""), {{0, 1.0F}}), 0},
      {"best product 0.0999", row(100, 100, 10, 10, 1.0F, {{0, 0.0999F}}), 0},
      {"best product 0.1", row(100, 100, 10, 10, 1.0F, {{0, 0.1F}}), 1},
      {"product 0.5 x 0.2", row(100, 100, 10, 10, 0.5F, {{3, 0.2F}}), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(post({c.r}).size(), c.found) << c.what;
  // Class 3 wins with 0.5 × 0.4 = 0.2 over class 7 with 0.5 × 0.3 = 0.15; the reported score is
  // the product, not the class score.
  auto d = post({row(100, 100, 10, 10, 0.5F, {{3, 0.4F}, {7, 0.3F}})});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].label, "motorcycle");
  EXPECT_FLOAT_EQ(d[0].score, 0.2F);
}

// The order of the initializer list has no effect, since the scores land in the row by class
// index. The scan runs upwards and replaces its best only on a strictly greater product, so class
// 2 holds against 5 and 7.
TEST(YoloxPostprocess, EqualBestProductsGoToTheLowerClassIndex) {
  auto d = post({row(100, 100, 10, 10, 1.0F, {{7, 0.6F}, {2, 0.6F}, {5, 0.6F}})});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].label, "car");
}

TEST(YoloxPostprocess, BoxesAreUnLetterboxedToTheFrameAndClamped) {
  // 1280×720: the canvas picture is 416×234. The bottom half, full width, is canvas
  // x 0..416, y 117..234.
  auto d = post({row(208, 175.5F, 416, 117, 1.0F, {{0, 0.9F}})}, 1280, 720);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NEAR(d[0].bbox[0], 0.0F, 1e-6);
  // The scale is 0.325, which makes the picture 234 canvas pixels high: (175.5 − 58.5) / 234 =
  // 0.5.
  EXPECT_NEAR(d[0].bbox[1], 0.5F, 1e-6);
  EXPECT_NEAR(d[0].bbox[2], 1.0F, 1e-6);
  EXPECT_NEAR(d[0].bbox[3], 1.0F, 1e-6);

  // Beyond every edge, an infinite size, and a NaN centre: each edge ends in [0, 1].
  const float inf = std::numeric_limits<float>::infinity();
  auto far =
      post({row(-50, 500, 300, 300, 1.0F, {{0, 0.9F}}), row(200, 200, inf, inf, 1.0F, {{1, 0.8F}}),
            row(std::nanf(""), std::nanf(""), 10, 10, 1.0F, {{2, 0.7F}})});
  // The rows have three different classes, so suppression can't remove one of them, and falling
  // scores fix their order.
  ASSERT_EQ(far.size(), 3u);
  // On the canvas this box spans x -200..100 and y 350..650; the edges outside 0..416 are clamped
  // and the other two stay exact.
  EXPECT_EQ(far[0].bbox, (Bbox{0.0F, 350.0F / 416, 100.0F / 416, 1.0F}));
  EXPECT_EQ(far[1].bbox, (Bbox{0.0F, 0.0F, 1.0F, 1.0F}));
  for (float v : far[2].bbox) EXPECT_EQ(v, 0.0F);  // NaN never leaves the backend
}

// A short range can come out in order even from an unstable sort, so the test uses 40 equal
// scores. Their classes 0 to 39 stay clear of 78 and 79, which mark the lowest and highest rows.
TEST(YoloxPostprocess, SortsByScoreAndKeepsRowOrderAmongEqualScores) {
  std::vector<YoloxRow> rows;
  // 40 equal scores in far-apart cells, then one higher and one lower; class tells the row.
  for (int i = 0; i < 40; ++i) {
    rows.push_back(row(static_cast<float>(10 * (i + 1)), 5, 2, 2, 1.0F, {{i % 80, 0.5F}}));
  }
  rows.push_back(row(5, 300, 2, 2, 1.0F, {{79, 0.9F}}));
  rows.push_back(row(5, 350, 2, 2, 1.0F, {{78, 0.2F}}));
  auto d = post(rows);
  ASSERT_EQ(d.size(), 42u);
  EXPECT_EQ(d.front().label, "toothbrush");
  EXPECT_EQ(d.back().label, "hair drier");
  // The higher score takes place 0, so equal row i is at place i + 1. Its left edge is its centre
  // minus half its width of 2: for i = 0, (10 − 1) / 416.
  for (int i = 0; i < 40; ++i) {
    EXPECT_NEAR(d[1 + static_cast<std::size_t>(i)].bbox[0], (10.0F * (i + 1) - 1) / 416, 1e-6) << i;
  }
}

// Two 100×100 boxes side by side whose overlap gives the IoU wanted (w = 200·t / (1 + t)).
std::vector<YoloxRow> pair_with_iou(double t, int class_a, int class_b) {
  // With overlap width w the IoU is w / (200 − w), which solves to the formula above. For t =
  // 0.46, w is about 63.0 and the shift 37.0; for t = 1 the shift is 0.
  auto shift = static_cast<float>(100.0 - 200.0 * t / (1.0 + t));
  return {row(150, 150, 100, 100, 1.0F, {{class_a, 0.9F}}),
          row(150 + shift, 150, 100, 100, 1.0F, {{class_b, 0.8F}})};
}

TEST(YoloxPostprocess, SuppressesOnlyOverlapsAboveTheLimitWithinOneClass) {
  struct Case {
    const char* what;
    std::vector<YoloxRow> rows;
    std::size_t kept;
  };
  const Case cases[] = {
      {"two persons, IoU 0.46", pair_with_iou(0.46, 0, 0), 1},
      {"two persons, IoU 0.44", pair_with_iou(0.44, 0, 0), 2},
      {"a person and a car that coincide", pair_with_iou(1.0, 0, 2), 2},
      {"zero-area boxes never suppress",
       {row(150, 150, 0, 0, 1.0F, {{0, 0.9F}}), row(150, 150, 0, 0, 1.0F, {{0, 0.8F}})},
       2},
  };
  for (const Case& c : cases) {
    auto d = post(c.rows);
    ASSERT_EQ(d.size(), c.kept) << c.what;
    EXPECT_FLOAT_EQ(d[0].score, 0.9F) << c.what;  // the higher score always stays
  }
}

TEST(YoloxPostprocess, SuppressionComparesWithKeptBoxesOnly) {
  // B overlaps A (suppressed); C overlaps B but not A, so C stays.
  auto d =
      post({row(100, 100, 100, 100, 1.0F, {{0, 0.9F}}), row(130, 100, 100, 100, 1.0F, {{0, 0.8F}}),
            row(190, 100, 100, 100, 1.0F, {{0, 0.7F}})});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_FLOAT_EQ(d[1].score, 0.7F);
}

// The row index encodes stride and cell: 52 × 52 = 2704 rows for stride 8, then 26 × 26 = 676 for
// stride 16, then 13 × 13 = 169 for stride 32, each grid running along x first. That makes 3549
// rows, the last being 3548.
TEST(YoloxDecode, TurnsOffsetsIntoCanvasBoxesGridByGrid) {
  std::vector<float> out(kYoloxAnchors * kYoloxRowWidth, 0.0F);
  auto put = [&](std::size_t i, float v0, float v1, float v2, float v3) {
    out[i * kYoloxRowWidth + 0] = v0;
    out[i * kYoloxRowWidth + 1] = v1;
    out[i * kYoloxRowWidth + 2] = v2;
    out[i * kYoloxRowWidth + 3] = v3;
    out[i * kYoloxRowWidth + 4] = 0.25F;
  };
  put(0, 0.5F, 0.5F, 0.0F, 0.0F);                     // stride 8, cell (0, 0)
  // Expected centre (0 + 2) × 8 = 16 and (0 + 3) × 8 = 24, with width exp(ln 2) × 8 = 16.
  put(52 * 3 + 2, 0.0F, 0.0F, std::log(2.0F), 0.0F);  // stride 8, cell (2, 3)
  put(2704 + 26 + 1, 0.5F, 0.5F, 0.0F, 0.0F);         // stride 16, cell (1, 1)
  // Expected centre (0.5 + 12) × 32 = 400 and height exp(ln 3) × 32 = 96.
  put(3548, 0.5F, 0.5F, 0.0F, std::log(3.0F));        // stride 32, cell (12, 12)
  auto rows = decode_yolox_rows(out.data(), kYoloxAnchors, S);
  ASSERT_EQ(rows.size(), kYoloxAnchors);
  auto box = [&](std::size_t i) {
    return std::array{rows[i][0], rows[i][1], rows[i][2], rows[i][3]};
  };
  // Exact comparison works here because exp(0) is exactly 1 and the other factors are exact in
  // binary; rows that go through a logarithm need a tolerance.
  EXPECT_EQ(box(0), (std::array{4.0F, 4.0F, 8.0F, 8.0F}));
  EXPECT_NEAR(box(52 * 3 + 2)[0], 16.0F, 1e-5);
  EXPECT_NEAR(box(52 * 3 + 2)[1], 24.0F, 1e-5);
  EXPECT_NEAR(box(52 * 3 + 2)[2], 16.0F, 1e-4);
  EXPECT_EQ(box(2704 + 26 + 1), (std::array{24.0F, 24.0F, 16.0F, 16.0F}));
  EXPECT_NEAR(box(3548)[0], 400.0F, 1e-4);
  EXPECT_NEAR(box(3548)[3], 96.0F, 1e-3);
  EXPECT_EQ(rows[3548][4], 0.25F);  // the scores stay as they came

  // Fewer rows than anchors: the cells past the last row are skipped.
  EXPECT_EQ(decode_yolox_rows(out.data(), 2710, S).size(), 2710u);
}

}  // namespace
}  // namespace hub::vision
