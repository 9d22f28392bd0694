/*
 * Tests the simulated packing checks from reading the plan to the finished outcome, and the choice
 * of engine by mode. Most snapshots are drawn as raw frames, encoded to JPEG and base64, and sent
 * through the same entry a request uses. Where a limit has to be hit to the pixel, the frame goes
 * straight to the check, because JPEG would alter the colours. The anomaly check compares a
 * picture with a baseline kept in shared state, so the order of calls matters there, and tests
 * that need a clean start make their own state. Expected messages and confidences are compared as
 * exact text.
 */
#include "core/detect/simulation_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/base/json_write.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/platform/base64.hpp"

namespace hub::vision {
namespace {

constexpr Rgb kGrey{200, 200, 200};
constexpr Rgb kDark{30, 30, 30};
constexpr Rgb kWhite{255, 255, 255};

// One operand is widened before multiplying, so that the pixel count is not worked out in 32 bits.
AnalysisFrame solid(std::uint32_t w, std::uint32_t h, Rgb colour) {
  AnalysisFrame f;
  f.width = w;
  f.height = h;
  f.rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    f.rgb.insert(f.rgb.end(), colour.begin(), colour.end());
  }
  return f;
}

// Pixels lie row by row with three bytes each: in a frame 160 wide, (2, 1) starts at byte (160 +
// 2) * 3 = 486. Nothing checks the range, so the caller must keep x and y inside the frame.
void set_pixel(AnalysisFrame& f, std::uint32_t x, std::uint32_t y, Rgb colour) {
  std::copy(colour.begin(), colour.end(),
            f.rgb.begin() + (static_cast<std::size_t>(y) * f.width + x) * 3);
}

// The right and bottom edges are exclusive. A rectangle that runs past the right edge would go on
// into the next row, and one past the bottom would write outside the buffer.
void fill(AnalysisFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
          Rgb colour) {
  for (std::uint32_t yy = y; yy < y + h; ++yy) {
    for (std::uint32_t xx = x; xx < x + w; ++xx) set_pixel(f, xx, yy, colour);
  }
}

std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  return platform::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed
// encoding the test goes on with an empty string.
std::string jpeg_base64(const AnalysisFrame& f) {
  auto jpeg = encode_jpeg_frame(f);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg ? base64_of(*jpeg) : std::string();
}

// `expected` is pasted in as it stands and must be JSON text already. Left empty, the key is
// missing altogether: plan("seal") gives {"check":"seal"}.
std::string plan(std::string_view check, std::string_view expected = "") {
  std::string out = R"({"check":")" + std::string(check) + "\"";
  if (!expected.empty()) out += R"(,"expected":)" + std::string(expected);
  return out + "}";
}

InferenceOutcome simulate(SimulationState& state, std::optional<std::string> context,
                          std::string image) {
  return simulate_check(state, InferenceRequest{std::move(image), std::move(context)});
}

// Runs the operation to its end on the calling thread with a private io_context. An exception is
// thrown again in the completion handler and so leaves io.run() into the test; an operation that
// never completed would make value() throw.
InferenceOutcome await_outcome(boost::asio::awaitable<InferenceOutcome> op) {
  boost::asio::io_context io;
  std::optional<InferenceOutcome> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, InferenceOutcome o) {
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  });
  io.run();
  return std::move(out).value();
}

// The JSON text shows how the number is stored: a float 0.85 widened to double prints as
// 0.8500000238418579, which is why the expected strings below have such long tails.
std::string confidence_text(const InferenceOutcome& o) {
  return o.result ? base::dump_json(o.result->at("confidence")) : "none";
}

std::string verdict_of(const InferenceOutcome& o) {
  return o.result ? o.result->at("verdict").get<std::string>() : "none";
}

// ---- plan reading ----

TEST(SimulationPlan, CheckAndExpectedCount) {
  struct Case {
    std::string context;
    std::string check;
    std::optional<std::uint32_t> expected;
  };
  // A usable total_qty wins; a negative or fractional one gives way to the sum of the item
  // quantities. In the second row the text "1" is skipped, so 2 + 1 = 3. Counts keep their low 32
  // bits: 4294967301 is 2^32 + 5 and reads as 5, and 4294967295 + 2 reads as 1. Of two "check"
  // keys the later one counts.
  const Case cases[] = {
      {R"({"check":" COUNT ","expected":{"total_qty":3}})", "count", 3},
      {R"({"check":"count","expected":{"items":[{"qty":2},{"qty":"1"},{"qty":1}]}})", "count", 3},
      {R"({"check":"count","expected":{"items":[]}})", "count", std::nullopt},
      {R"({"check":"count","expected":{"total_qty":-1,"items":[{"qty":2}]}})", "count", 2},
      {R"({"check":"count","expected":{"total_qty":2.5,"items":[{"qty":4}]}})", "count", 4},
      {R"({"check":"count","expected":{"total_qty":"3"}})", "count", std::nullopt},
      // Items present but none usable still say "zero".
      {R"({"check":"match","expected":{"items":[{"qty":-2},{"n":1},7]}})", "match", 0},
      {R"({"check":"count","expected":{"total_qty":4294967301}})", "count", 5},
      {R"({"check":"count","expected":{"items":[{"qty":4294967295},{"qty":2}]}})", "count", 1},
      {R"({"check":"count","expected":[1]})", "count", std::nullopt},
      {R"({"check":"Anomaly","other":true})", "anomaly", std::nullopt},
      {"  \n{\"check\":\"seal\"}\t ", "seal", std::nullopt},
      {R"({"check":"label","check":"count"})", "count", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const auto p = read_check_plan(c.context);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->check, c.check);
    EXPECT_EQ(p->expected_count, c.expected);
  }
}

TEST(SimulationPlan, UnusablePlansAreNotConfigured) {
  const std::string missing = "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过";
  const std::string bad_json = "检查计划格式不对（不是有效 JSON），本次模拟识别已跳过";
  const std::string no_check =
      "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过";
  struct Case {
    std::optional<std::string> context;
    std::string message;
  };
  // Three stages with a message each: nothing but blanks, text that does not parse as a whole (so
  // a stray "x" after a good object fails too), and valid JSON without a known check. "counts"
  // shows that a known name at the start is not enough.
  const Case cases[] = {
      {std::nullopt, missing},
      {"", missing},
      {" \n\t ", missing},
      {"{", bad_json},
      {"{\"check\":\"count\"} x", bad_json},
      {"[\"count\"]", no_check},
      {"\"count\"", no_check},
      {"{}", no_check},
      {R"({"check":5})", no_check},
      {R"({"check":"weigh"})", no_check},
      {R"({"check":"counts"})", no_check},
      {R"({"check":""})", no_check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context.value_or("<none>"));
    const auto p = read_check_plan(c.context);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().status, "not_configured");
    EXPECT_EQ(p.error().message, c.message);
    // A plan error carries no result, so a caller must look at the status before reading a
    // verdict.
    EXPECT_FALSE(p.error().result.has_value());
  }
}

// ---- the order of the steps of a run ----

TEST(SimulationRun, FirstFailingStepDecides) {
  auto state = init_shared_simulation_state();
  // A size whose base64 ends in padding, so that dropping it shows.
  std::string good;
  // Base64 is padded only when the byte count is not a multiple of three. Dark patches of 1 to 16
  // by 1 to 4 pixels vary the JPEG length until one needs padding.
  for (std::uint32_t i = 0; i < 64 && (good.empty() || good.back() != '='); ++i) {
    AnalysisFrame f = solid(64, 48, kGrey);
    fill(f, 8, 8, 1 + i % 16, 1 + i / 16, kDark);
    good = jpeg_base64(f);
  }
  // Without padding the "missing padding" case would send an intact picture and prove nothing.
  ASSERT_EQ(good.back(), '=');
  cv::Mat png_image(16, 16, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", png_image, png));
  std::string unpadded = good;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string wrapped = good.substr(0, 8) + "\r\n" + good.substr(8);

  const std::string broken = "快照数据损坏（base64 解不开），本次模拟识别已跳过";
  struct Case {
    std::string name;
    std::optional<std::string> context;
    std::string image;
    std::string status;
    std::string message;
  };
  // Several rows are wrong in two ways, and the message shows which step came first: the check
  // name, then the base64, then the JPEG, then the expected count. A count plan without a number
  // therefore reports the broken snapshot first and its own gap only with a good picture. The
  // truncated row is cut to a multiple of four characters, so the base64 still decodes and the
  // JPEG step has to refuse it.
  const Case cases[] = {
      {"unknown check before a broken snapshot", plan("weigh"), "%%%", "not_configured",
       "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过"},
      {"count without expected, broken snapshot", plan("count"), "%%%", "unavailable", broken},
      {"missing padding", plan("seal"), unpadded, "unavailable", broken},
      {"line breaks inside", plan("seal"), wrapped, "unavailable", broken},
      {"blanks only", plan("seal"), "  \n ", "unavailable",
       "还没有可用的打包台快照，本次模拟识别已跳过"},
      {"PNG", plan("seal"), base64_of(png), "unavailable",
       "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
      {"truncated JPEG", plan("seal"), good.substr(0, good.size() / 2 / 4 * 4), "unavailable",
       "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
      {"count without expected", plan("count"), good, "not_configured",
       "检查计划里缺少应装件数，本次模拟计数已跳过"},
      {"match without expected", plan("match", R"({"items":[]})"), good, "not_configured",
       "检查计划里缺少应装清单，本次模拟货单核对已跳过"},
      {"blanks around the picture", plan("label"), "\n " + good + " \n", "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = simulate(*state, c.context, c.image);
    EXPECT_EQ(o.status, c.status);
    // The successful row leaves its message empty, which here means that the text is not compared.
    if (!c.message.empty()) {
      EXPECT_EQ(o.message, c.message);
    }
    EXPECT_EQ(o.result.has_value(), c.status == "ok");
  }
}

// ---- working image ----

TEST(SimulationWorkingImage, WideSnapshotsCutTo320Across) {
  struct Case {
    std::uint32_t w0, h0, w, h;
  };
  // The height follows the width but is not simply cut off: 321 x 3 scales to 2.99 rows and gives
  // 3. It does not drop to zero either, as 10000 x 4 would give 0.128 rows and yields 1. Pictures
  // of 320 across or less keep their size.
  const Case cases[] = {
      {1280, 720, 320, 180}, {320, 240, 320, 240}, {100, 3, 100, 3},
      {640, 1, 320, 1},      {10000, 4, 320, 1},   {321, 3, 320, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w0) + "x" + std::to_string(c.h0));
    const auto out = working_image(solid(c.w0, c.h0, kGrey));
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.rgb.size(), static_cast<std::size_t>(c.w) * c.h * 3);
  }
}

TEST(SimulationWorkingImage, NearestNeighbourTakesTheLeftTopSourcePixel) {
  // Every source pixel carries its own coordinates, so the chosen one can be read back.
  AnalysisFrame src;
  src.width = 1280;
  src.height = 720;
  for (std::uint32_t y = 0; y < 720; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) {
      // x goes up to 1279 and needs two bytes, low part in red and high part in green. y has one
      // channel left, so only its low byte can be compared.
      src.rgb.push_back(static_cast<std::uint8_t>(x % 256));
      src.rgb.push_back(static_cast<std::uint8_t>(x / 256));
      src.rgb.push_back(static_cast<std::uint8_t>(y % 256));
    }
  }
  const auto out = working_image(src);
  const std::pair<std::uint32_t, std::uint32_t> points[] = {{0, 0}, {1, 1}, {319, 179}, {100, 50}};
  for (const auto& [x, y] : points) {
    const std::uint8_t* p = &out.rgb[(static_cast<std::size_t>(y) * 320 + x) * 3];
    // 1280 to 320 is a step of four, so output (319, 179) must come from source (1276, 716): red
    // 252 and green 4 give 252 + 1024 = 1276, and blue is 716 % 256 = 204.
    EXPECT_EQ(p[0] + 256 * p[1], 4 * x);
    EXPECT_EQ(p[2], (4 * y) % 256);
  }
}

// ---- image helpers ----

TEST(SimulationBlobs, MinimumRegionSizeFollowsThePictureArea) {
  struct Case {
    std::uint32_t w, h, region;
    std::size_t kept;
  };
  // The rows come in pairs just below and at the limit. They fit one pixel in 400 with a floor of
  // 24: 10,000 pixels give 25 and 76,800 give 192, while 6,400 would give 16 and is held at 24.
  const Case cases[] = {
      {80, 80, 23, 0},   {80, 80, 24, 1},    {100, 100, 24, 0},
      {100, 100, 25, 1}, {320, 240, 191, 0}, {320, 240, 192, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " region " +
                 std::to_string(c.region));
    // A snake of `region` pixels: one row of up to 20, then the next row, so it stays 4-connected.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(c.w) * c.h, 0);
    // For 192 pixels this draws nine full rows of 20 and a tenth of 12, each touching the row
    // above it.
    for (std::uint32_t i = 0; i < c.region; ++i) mask[(5 + i / 20) * c.w + 5 + i % 20] = 1;
    const auto sizes = count_blobs(mask, c.w, c.h);
    ASSERT_EQ(sizes.size(), c.kept);
    if (c.kept) {
      EXPECT_EQ(sizes[0], c.region);
    }
  }
}

TEST(SimulationBlobs, FourNeighboursOnlyAndLargestFirst) {
  // A diagonal chain of 30 pixels is 30 single pixels; two solid blocks come out largest first.
  const std::uint32_t w = 80, h = 80;
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::uint32_t i = 0; i < 30; ++i) mask[(40 + i) * w + i] = 1;
  for (std::uint32_t y = 0; y < 5; ++y) {
    // The smaller block lies higher in the picture, so a scan from the top meets it first, and
    // only sorting puts 50 before 25. Both are above the minimum of 24 for this size.
    for (std::uint32_t x = 0; x < 5; ++x) mask[y * w + 50 + x] = 1;          // 25
    for (std::uint32_t x = 0; x < 10; ++x) mask[(10 + y) * w + 50 + x] = 1;  // 50
  }
  EXPECT_EQ(count_blobs(mask, w, h), (std::vector<std::uint32_t>{50, 25}));
  // A region that spans the picture edge does not wrap into the next row.
  std::vector<std::uint8_t> edge(w * h, 0);
  // The last pixel of row y and the first of row y + 1 are neighbours in memory but not in the
  // picture. Each column has 12 pixels, below the minimum of 24; joined by mistake they would
  // reach exactly 24 and be reported.
  for (std::uint32_t y = 0; y < 12; ++y) edge[y * w + w - 1] = edge[(y + 1) * w] = 1;
  EXPECT_TRUE(count_blobs(edge, w, h).empty());
}

TEST(SimulationBlobs, LargeRegionNeedsNoRecursion) {
  // The whole of a big picture as one region: a recursive fill would overflow the stack.
  const std::uint32_t w = 2000, h = 2000;
  const std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 1);
  EXPECT_EQ(count_blobs(mask, w, h), (std::vector<std::uint32_t>{w * h}));
}

TEST(SimulationBackground, BorderMedianOfEveryThirdPixel) {
  // 4 x 1: columns 0 and 3 top and bottom, then rows 0 left and right: three samples of each,
  // so the upper middle of the six is the brighter one.
  AnalysisFrame f = solid(4, 1, Rgb{10, 10, 10});
  set_pixel(f, 3, 0, Rgb{200, 20, 5});
  // The median is taken for each channel on its own, so the result may be a colour no pixel has:
  // 200 and 20 come from the right pixel, 10 in blue from the others.
  EXPECT_EQ(border_background_rgb(f), (Rgb{200, 20, 10}));
  // Columns 1 and 2 of the edge rows are never sampled.
  AnalysisFrame g = solid(7, 7, Rgb{50, 60, 70});
  for (std::uint32_t x : {1u, 2u, 4u, 5u}) {
    set_pixel(g, x, 0, kWhite);
    set_pixel(g, x, 6, kWhite);
  }
  EXPECT_EQ(border_background_rgb(g), (Rgb{50, 60, 70}));
}

TEST(SimulationBackground, ChangeMaskAboveNinety) {
  AnalysisFrame f = solid(4, 1, Rgb{100, 100, 100});
  set_pixel(f, 0, 0, Rgb{130, 130, 130});  // 90: unchanged
  set_pixel(f, 1, 0, Rgb{131, 130, 130});  // 91
  set_pixel(f, 2, 0, Rgb{9, 100, 100});    // 91 in one channel
  // The three channel differences are added without sign, so getting darker counts as much as
  // getting brighter.
  EXPECT_EQ(pixel_change_mask(f, Rgb{100, 100, 100}), (std::vector<std::uint8_t>{0, 1, 1, 0}));
}

TEST(SimulationWindows, IntegralSumsAndWindowsOnAnEightGrid) {
  const std::uint32_t w = 32, h = 16;
  std::vector<std::uint8_t> mask(w * h, 0);
  // A 4 x 4 patch at (4, 4): no window on the grid holds all of it.
  for (std::uint32_t y = 4; y < 8; ++y)
    for (std::uint32_t x = 4; x < 8; ++x) mask[y * w + x] = 1;
  // The table has an extra row and column of zeros in front, so entry (x, y) counts the set pixels
  // above and to the left of that point. At (6, 6) these are the patch's columns 4 and 5 in rows 4
  // and 5, which makes 4.
  const auto table = integral_image(mask, w, h);
  ASSERT_EQ(table.size(), static_cast<std::size_t>(w + 1) * (h + 1));
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[8 * (w + 1) + 8], 16u);
  EXPECT_EQ(table[h * (w + 1) + w], 16u);
  EXPECT_EQ(table[6 * (w + 1) + 6], 4u);
  // Windows start at multiples of 8, so one of 4 x 4 covers columns 0 to 3 or 8 to 11 and misses
  // the patch. The 8 x 8 window at the origin holds all 16 of its pixels.
  EXPECT_FLOAT_EQ(max_window_mean(table, w, h, 4, 4), 0.0f);
  EXPECT_FLOAT_EQ(max_window_mean(table, w, h, 8, 8), 16.0f / 64.0f);
  // A window one pixel wider or taller than the picture fits nowhere and gives 0.
  EXPECT_FLOAT_EQ(max_window_mean(table, w, h, 33, 4), 0.0f);
  EXPECT_FLOAT_EQ(max_window_mean(table, w, h, 4, 17), 0.0f);
  const std::vector<std::uint8_t> full(w * h, 1);
  EXPECT_FLOAT_EQ(max_window_mean(integral_image(full, w, h), w, h, w, h), 1.0f);
}

TEST(SimulationLuma, IntegerWeights) {
  AnalysisFrame f = solid(4, 1, kWhite);
  set_pixel(f, 1, 0, Rgb{255, 0, 0});
  set_pixel(f, 2, 0, Rgb{1, 1, 2});  // 1.114 rounds down
  set_pixel(f, 3, 0, Rgb{0, 0, 0});
  // Results are cut, not rounded up: pure red is 0.299 * 255 = 76.2 and gives 76. White must still
  // reach the full 255, so the weights have to add up to one.
  EXPECT_EQ(sim_pixels_to_luma(f), (std::vector<std::uint8_t>{255, 76, 1, 0}));
}

// ---- the five checks on JPEG snapshots ----

// Grey table, `n` dark items of 20 x 20.
AnalysisFrame items_on_table(std::uint32_t n) {
  // Items stand five to a row with gaps of 10 pixels, which keeps them separate regions. A third
  // row would start at 110 and leave the frame of 120, so `n` may be at most 10.
  AnalysisFrame f = solid(160, 120, kGrey);
  for (std::uint32_t i = 0; i < n; ++i) fill(f, 8 + (i % 5) * 30, 10 + (i / 5) * 50, 20, 20, kDark);
  return f;
}

TEST(SimulationChecks, CountOnJpegs) {
  auto state = init_shared_simulation_state();
  struct Case {
    std::uint32_t items;
    std::string verdict, confidence, message;
  };
  // One piece too many and one too few both give 0.6. Two off gives 0.45, and three off stays
  // there. An empty message means that only verdict and confidence are compared.
  const Case cases[] = {
      {3, "pass", "0.8500000238418579",
       "模拟计数：画面里数到约 3 件，与应装 3 件一致（模拟识别，仅供参考）"},
      {4, "warn", "0.6000000238418579",
       "模拟计数：画面里数到约 4 件，应装 3 "
       "件，件数对不上，请人工核对（模拟识别，粘连/遮挡时计数会偏）"},
      {2, "warn", "0.6000000238418579", ""},
      {5, "warn", "0.44999998807907104", ""},
      {0, "warn", "0.44999998807907104", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    const auto o =
        simulate(*state, plan("count", R"({"total_qty":3})"), jpeg_base64(items_on_table(c.items)));
    ASSERT_EQ(o.status, "ok") << o.message;
    EXPECT_EQ(verdict_of(o), c.verdict);
    EXPECT_EQ(confidence_text(o), c.confidence);
    if (!c.message.empty()) {
      EXPECT_EQ(o.message, c.message);
    }
    // The message is given twice, in the outcome and inside the result, and the two must not drift
    // apart.
    EXPECT_EQ(o.result->at("detail"), o.message);
  }
}

TEST(SimulationChecks, ResultIsSortedAndMarkedSimulated) {
  auto state = init_shared_simulation_state();
  const auto o =
      simulate(*state, plan(" COUNT ", R"({"total_qty":3})"), jpeg_base64(items_on_table(3)));
  ASSERT_TRUE(o.result.has_value());
  // The whole text is compared, which fixes the key order and shows that " COUNT " comes back in
  // its normal form.
  EXPECT_EQ(base::dump_json(*o.result),
            R"({"check":"count","confidence":0.8500000238418579,"detail":")" + o.message +
                R"(","simulation":true,"verdict":"pass"})");
}

// An item whose face carries vertical bars: one dark region with a barcode-like area.
AnalysisFrame barcoded_items(std::uint32_t n, bool bars) {
  // Bars and gaps are 4 pixels wide, inside a dark rim. White is 3 * 55 = 165 away from the grey
  // table, above the change limit of 90, so the bars count as part of the item and do not split
  // it.
  AnalysisFrame f = solid(160, 120, kGrey);
  fill(f, 12, 12, 68, 52, kDark);
  if (bars) {
    for (std::uint32_t x = 16; x < 76; x += 8) fill(f, x, 16, 4, 44, kWhite);
  }
  // `n` includes the large item drawn above, so the loop starts at 1 and adds n - 1 small ones.
  for (std::uint32_t i = 1; i < n; ++i) fill(f, 100, 10 + (i - 1) * 30, 20, 20, kDark);
  return f;
}

TEST(SimulationChecks, SealEdgeCasesOnExactPixels) {
  auto state = init_shared_simulation_state();
  const CheckPlan seal{"seal", std::nullopt};
  // One row: the band is row 0 alone, which has no row above it.
  AnalysisFrame one_row = solid(50, 1, kWhite);
  const auto o1 = run_check(*state, seal, one_row);
  EXPECT_EQ(verdict_of(o1), "warn");
  EXPECT_EQ(o1.message,
            "模拟封箱检查：箱口直线连续度 0%、中心暗区 "
            "0%，看起来还没封好或箱口开着，请人工确认（模拟识别，仅供参考）");
  // A broken seam: two runs of 30 and 31 columns in a band of 76 give 41%, below 55%.
  AnalysisFrame broken = solid(100, 100, kWhite);
  fill(broken, 12, 40, 30, 60, kGrey);
  fill(broken, 43, 40, 31, 60, kGrey);
  // The longest single run decides, not the sum: 31 of 76 columns is 41%, whereas both runs
  // together would be 61 of 76, or 80%, and would pass. Column 42 alone separates them.
  const auto o2 = run_check(*state, seal, broken);
  EXPECT_EQ(verdict_of(o2), "warn");
  EXPECT_NE(o2.message.find("连续度 41%"), std::string::npos) << o2.message;
  // A seam of 45 of 76 columns: a pass at (0.592 - 0.55) * 0.35 / 0.45 + 0.55 = 0.583.
  AnalysisFrame short_seam = solid(100, 100, kWhite);
  fill(short_seam, 12, 40, 45, 60, kGrey);
  const auto o3 = run_check(*state, seal, short_seam);
  EXPECT_EQ(verdict_of(o3), "pass");
  // The confidence is rounded to two decimals, so 0.583 is reported as 0.58.
  EXPECT_EQ(confidence_text(o3), "0.5799999833106995");
  EXPECT_NE(o3.message.find("连续度 59%"), std::string::npos) << o3.message;
}

TEST(SimulationChecks, MatchSealLabelOnJpegs) {
  auto state = init_shared_simulation_state();
  const std::string two_items = plan("match", R"({"items":[{"qty":1},{"qty":1}]})");
  const Rgb cardboard{150, 100, 50};
  // Closed: the flaps meet in one straight seam across the box, at 48% of the height.
  AnalysisFrame sealed = solid(160, 100, Rgb{220, 200, 170});
  fill(sealed, 0, 48, 160, 52, Rgb{110, 85, 50});
  // Open: a dark cavity in the middle, its top edge 80 of the band's 121 columns.
  AnalysisFrame open = solid(160, 100, Rgb{190, 160, 120});
  // The cavity's edge covers 66% of the band, more than the 55% a seam needs. The dark centre
  // alone has to turn this picture into a warning.
  fill(open, 40, 32, 80, 40, Rgb{15, 15, 15});
  AnalysisFrame labelled = solid(160, 120, cardboard);
  // The label starts at (40, 32), both multiples of 8, so a window on the search grid can lie
  // wholly inside it and reach 100%.
  fill(labelled, 40, 32, 72, 48, kWhite);
  struct Case {
    std::string plan;
    AnalysisFrame image;
    std::string verdict, confidence, message;
  };
  // The match rows change one signal at a time: two items with bars pass, a third item breaks the
  // count, and removing the bars leaves the right count without a barcode area. The last two cases
  // fall to different confidences, 0.55 and 0.5.
  const Case cases[] = {
      {two_items, barcoded_items(2, true), "pass", "0.699999988079071",
       "模拟货单核对：件数 2 "
       "与清单一致，画面里有条码状区域（模拟版只凭件数/"
       "条码区等弱信号判断，错件只能提示疑似，请以扫码记录为准）"},
      {two_items, barcoded_items(3, true), "warn", "0.550000011920929",
       "模拟货单核对：画面件数约 3 件，与清单 2 "
       "件对不上，疑似漏装/多装，请人工核对（模拟识别，仅供参考）"},
      {two_items, barcoded_items(2, false), "warn", "0.5",
       "模拟货单核对：件数对得上，但没看到明显的条码状区域，疑似错件或条码被遮挡，请人工核对（模拟"
       "版凭弱信号判断，错件仅供疑似参考）"},
      // The seam runs the whole band: the highest confidence a pass can reach.
      {plan("seal"), sealed, "pass", "0.8999999761581421",
       "模拟封箱检查：箱口有一条贯穿的直线（连续度 "
       "100%），未见箱内暗腔，看起来已封箱（模拟识别，仅供参考）"},
      {plan("seal"), open, "warn", "0.550000011920929",
       "模拟封箱检查：箱口直线连续度 66%、中心暗区 "
       "100%，看起来还没封好或箱口开着，请人工确认（模拟识别，仅供参考）"},
      {plan("label"), labelled, "pass", "0.949999988079071",
       "模拟面单检查：画面里有一块白色矩形区域（白色占比 "
       "100%），看起来面单已贴（模拟识别，仅供参考）"},
      {plan("label"), solid(160, 120, cardboard), "warn", "0.5",
       "模拟面单检查：没找到明显的白色面单状区域（最高白色占比 "
       "0%），疑似还没贴面单，请人工确认（模拟识别，仅供参考）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto o = simulate(*state, c.plan, jpeg_base64(c.image));
    ASSERT_EQ(o.status, "ok") << o.message;
    EXPECT_EQ(verdict_of(o), c.verdict);
    EXPECT_EQ(confidence_text(o), c.confidence);
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(SimulationChecks, LabelWhiteMaskNeedsBrightAndGrey) {
  auto state = init_shared_simulation_state();
  const CheckPlan label{"label", std::nullopt};
  struct Case {
    Rgb colour;
    std::string verdict;
  };
  // Each limit is met from both sides: a grey of 215 is bright enough and 214 is not; a distance
  // of 25 between the largest and smallest channel still counts as white and 26 does not.
  const Case cases[] = {
      {{215, 215, 215}, "pass"},
      {{214, 214, 214}, "warn"},
      {{240, 230, 215}, "pass"},  // spread 25
      {{241, 230, 215}, "warn"},  // spread 26
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.colour[0]) + "," + std::to_string(c.colour[1]) + "," +
                 std::to_string(c.colour[2]));
    // The frame has one colour throughout, so its white share is either everything or nothing, and
    // the verdict depends on the colour alone.
    EXPECT_EQ(verdict_of(run_check(*state, label, solid(48, 32, c.colour))), c.verdict);
  }
}

TEST(SimulationChecks, AnomalyBaselinesOnJpegs) {
  // One engine serves the whole table of steps, so every row depends on the rows before it and
  // they cannot be reordered.
  SimulationEngine engine(init_shared_simulation_state());
  const std::string table = jpeg_base64(solid(160, 120, kGrey));
  AnalysisFrame hand_in = solid(160, 120, kGrey);
  fill(hand_in, 0, 0, 80, 120, kDark);
  const std::string other_size = jpeg_base64(solid(96, 64, kGrey));
  auto run = [&](const std::string& image) {
    return await_outcome(engine.run(InferenceRequest{image, plan("anomaly")}));
  };

  // One baseline carried from step to step; a run that stops before the check leaves it alone.
  struct Step {
    std::string image;
    std::string status, verdict, confidence, message;
  };
  // A confidence of 0.5 marks a frame that was only stored as the baseline, 0.8 one that was
  // compared and found unchanged. "AAAA" is valid base64 for three zero bytes, so it gets as far
  // as the JPEG step. The row after it must give 0.8 again; 0.5 would mean that the failed run had
  // thrown the baseline away.
  const Step steps[] = {
      {table, "ok", "pass", "0.5",
       "模拟异常检查：这是第一帧，还没有对比基线，本帧已存作基线（模拟识别，仅供参考）"},
      {table, "ok", "pass", "0.800000011920929",
       "模拟异常检查：画面变化很小（0%），没有发现手或异物入框（模拟识别，仅供参考）"},
      {jpeg_base64(hand_in), "ok", "warn", "0.75",
       "模拟异常检查：画面有 50% "
       "区域刚刚发生变化，疑似有手或异物进入画面，请留意（模拟识别，仅供参考）"},
      {other_size, "ok", "pass", "0.5",
       "模拟异常检查：画面尺寸变了，已按本帧重建对比基线（模拟识别，仅供参考）"},
      {other_size, "ok", "pass", "0.800000011920929", ""},
      {"AAAA", "unavailable", "none", "none", "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
      {other_size, "ok", "pass", "0.800000011920929", ""},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(++n);
    const auto o = run(step.image);
    EXPECT_EQ(o.status, step.status);
    EXPECT_EQ(verdict_of(o), step.verdict);
    EXPECT_EQ(confidence_text(o), step.confidence);
    if (!step.message.empty()) {
      EXPECT_EQ(o.message, step.message);
    }
  }
}

TEST(SimulationChecks, AnomalyChangedShareOnExactPixels) {
  struct Case {
    std::uint32_t changed;  // of 6,400 pixels
    std::uint8_t luma_step;
    std::string verdict, confidence, percent;
  };
  // The verdict uses the exact share and the message a rounded one: 319 of 6,400 is 4.98%, shown
  // as 5% but still a pass, while 320 is a warning. The warning confidences fit 0.6 + 0.3 * share
  // to two decimals, so 12.5% gives 0.6375 and is reported as 0.64.
  const Case cases[] = {
      {320, 30, "pass", "0.800000011920929", "0%"},  // a step of 30 is no change
      {319, 31, "pass", "0.800000011920929", "5%"},
      {320, 31, "warn", "0.6200000047683716", "5%"},    // exactly 5%
      {800, 100, "warn", "0.6399999856948853", "12%"},  // 12.5% shown with ties to even
      {2200, 100, "warn", "0.699999988079071", "34%"},  // 34.375%
      {6400, 100, "warn", "0.8999999761581421", "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    // Fresh state for each case; otherwise the first frame would be compared with the last picture
    // of the case before.
    auto state = init_shared_simulation_state();
    const CheckPlan anomaly{"anomaly", std::nullopt};
    const AnalysisFrame before = solid(80, 80, Rgb{100, 100, 100});
    AnalysisFrame after = before;
    const auto v = static_cast<std::uint8_t>(100 + c.luma_step);
    // Pixels change row by row from the top, so 320 of them are four full rows. Equal channels
    // make the brightness rise by exactly the step in the table.
    for (std::uint32_t i = 0; i < c.changed; ++i) set_pixel(after, i % 80, i / 80, Rgb{v, v, v});
    // Stores the baseline that the next call is compared with; its own outcome is that of a first
    // frame and does not matter here.
    run_check(*state, anomaly, before);
    const auto o = run_check(*state, anomaly, after);
    EXPECT_EQ(verdict_of(o), c.verdict);
    EXPECT_EQ(confidence_text(o), c.confidence);
    EXPECT_EQ(o.message,
              c.verdict == "pass"
                  ? "模拟异常检查：画面变化很小（" + c.percent +
                        "），没有发现手或异物入框（模拟识别，仅供参考）"
                  : "模拟异常检查：画面有 " + c.percent +
                        " 区域刚刚发生变化，疑似有手或异物进入画面，请留意（模拟识别，仅供参考）");
  }
}

// ---- the engine as an InferenceEngine ----

TEST(SimulationEngineRun, WorkIsDoneBeforeTheOperationIsAwaited) {
  auto state = init_shared_simulation_state();
  auto engine = std::make_unique<SimulationEngine>(state);
  EXPECT_EQ(engine->name(), "local");
  // Only the operation is created here. An awaitable does not start until it is spawned, so a
  // baseline found now must have been written by the call to run() itself.
  auto op = engine->run(InferenceRequest{jpeg_base64(solid(1280, 720, kGrey)), plan("anomaly")});
  {
    // The baseline is already the snapshot, as analysed: cut to 320 x 180.
    std::lock_guard lock(state->mutex);
    // Read under the state's mutex. The block ends before the operation is awaited, so the lock is
    // not held while it runs.
    ASSERT_TRUE(state->baseline.has_value());
    EXPECT_EQ(state->baseline->width, 320u);
    EXPECT_EQ(state->baseline->height, 180u);
    EXPECT_EQ(state->baseline->luma.size(), 320u * 180u);
  }
  // The operation holds nothing of the engine.
  engine.reset();
  // The engine is gone by now, so the operation must own whatever it still needs to deliver its
  // outcome.
  const auto o = await_outcome(std::move(op));
  EXPECT_EQ(o.status, "ok");
}

TEST(InferenceEngineSelection, ModeNormalisation) {
  struct Case {
    std::string mode, normal;
  };
  // Blanks are removed at the ends only and case is ignored; then the whole word must be "edge".
  // Everything else falls back to "local", even "e dge" and the empty string.
  const Case cases[] = {
      {"edge", "edge"},      {"  EDGE \t", "edge"}, {"Edge", "edge"},
      {"", "local"},         {"local", "local"},    {"edge2", "local"},
      {"edge box", "local"}, {"cloud", "local"},    {"e dge", "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_inference_mode(c.mode), c.normal) << '"' << c.mode << '"';
    // Only the name is asked for and nothing is run, so the address given to the edge engine is
    // not put to use by this test.
    EXPECT_EQ(create_inference_engine(c.mode, "http://127.0.0.1:9")->name(), c.normal) << c.mode;
  }
}

TEST(InferenceEngineSelection, LocalEnginesShareOneBaseline) {
  // A size no other test uses, so that the second engine can only know it from the first.
  const std::string picture = jpeg_base64(solid(72, 40, Rgb{90, 120, 150}));
  const InferenceRequest request{picture, plan("anomaly")};
  auto first = create_inference_engine("local", "");
  const auto a = await_outcome(first->run(request));
  // Only the verdict is checked, because the text depends on what ran earlier in the process: a
  // first frame and a frame of a new size both pass, with different messages.
  EXPECT_EQ(verdict_of(a), "pass");
  first.reset();
  // The first engine has been destroyed, so the baseline must live outside the engines. An unknown
  // mode also selects the local engine and must reach the same baseline.
  auto second = create_inference_engine(" whatever ", "");
  const auto b = await_outcome(second->run(request));
  // 0.8 means the picture was compared with a stored one; an engine with a baseline of its own
  // would answer 0.5 for its first frame.
  EXPECT_EQ(confidence_text(b), "0.800000011920929");
  EXPECT_EQ(b.message,
            "模拟异常检查：画面变化很小（0%），没有发现手或异物入框（模拟识别，仅供参考）");
}

}  // namespace
}  // namespace hub::vision
