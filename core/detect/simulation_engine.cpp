/*
 * Judges a packing picture with plain pixel arithmetic instead of a model. simulate_check reads
 * the plan, decodes the JPEG, shrinks it to the working width and lets run_check choose one of
 * five checks, which turn blob counts, brightness steps or window averages into a pass or warn
 * verdict. The pixel helpers at the end index the picture without bounds checks and rely on the
 * size test in simulate_check. Only the anomaly check keeps anything between calls: the last
 * picture's grey values, in the shared state under its mutex.
 */
#include "core/detect/simulation_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/json_parse.hpp"
#include "core/detect/jpeg_frame.hpp"
#include "core/platform/base64.hpp"

namespace hub::vision {
namespace {

// Wider pictures are reduced to this width. The checks use fixed pixel sizes, such as the 40 x 28
// and 48 x 32 windows, so changing it shifts what their thresholds mean.
constexpr std::uint32_t kWorkingWidth = 320;

InferenceOutcome skipped(std::string status, std::string message) {
  return inference_outcome_new(std::move(status), std::move(message), std::nullopt);
}

InferenceOutcome not_configured(std::string message) {
  return skipped("not_configured", std::move(message));
}

InferenceOutcome unavailable(std::string message) {
  return skipped("unavailable", std::move(message));
}

// Shares are shown as whole percentages, ties to even.
std::string percent(float share) {
  const float p = 100.0f * share;
  return std::to_string(static_cast<long long>(std::nearbyint(p)));
}

InferenceOutcome verdict(const std::string& check, bool pass, float confidence,
                         std::string detail) {
  // Two decimals in 32 bits, written as the float widened.
  const float rounded = std::round(100.0f * confidence) / 100.0f;
  nlohmann::json result = {
      {"simulation", true},
      {"check", check},
      {"verdict", pass ? "pass" : "warn"},
      {"confidence", static_cast<double>(rounded)},
      {"detail", detail},
  };
  // The result already holds its own copy of the detail, so the text can be moved into the message
  // here.
  return inference_outcome_new("ok", std::move(detail), std::move(result));
}

// The weights add up to 1000, so the result stays within 0 to 255 and fits a byte. Division
// truncates: pure green gives 587 * 255 / 1000 = 149.
std::uint32_t luma_of(const std::uint8_t* p) {
  return (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
}

// Compares before subtracting because an unsigned difference below zero would wrap to a huge
// value.
std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// A non-negative JSON integer, kept to its lower 32 bits.
std::optional<std::uint32_t> non_negative_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// A usable total_qty wins; otherwise the item quantities are added. Items without a usable qty are
// skipped, so quantities 2, "3" and 1 give 3, and a non-empty list with no usable quantity gives 0
// rather than none.
std::optional<std::uint32_t> expected_count(const nlohmann::json& plan) {
  const auto expected = plan.find("expected");
  if (expected == plan.end() || !expected->is_object()) return std::nullopt;
  if (const auto total = expected->find("total_qty"); total != expected->end()) {
    if (auto n = non_negative_u32(*total)) return n;
  }
  const auto items = expected->find("items");
  if (items == expected->end() || !items->is_array() || items->empty()) return std::nullopt;
  std::uint32_t sum = 0;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto qty = item.find("qty");
    if (qty == item.end()) continue;
    if (auto n = non_negative_u32(*qty)) sum += *n;  // wraps in 32 bits
  }
  return sum;
}

// Whatever differs from the border colour is foreground, and each connected foreground region
// counts as one item. Items that touch in the picture therefore merge into one.
std::uint32_t counted_items(const AnalysisFrame& image) {
  const auto mask = pixel_change_mask(image, border_background_rgb(image));
  return static_cast<std::uint32_t>(count_blobs(mask, image.width, image.height).size());
}

InferenceOutcome check_count(const AnalysisFrame& image, std::uint32_t e) {
  const std::uint32_t n = counted_items(image);
  if (n == e) {
    return verdict(
        "count", true, 0.85f,
        fmt::format("模拟计数：画面里数到约 {} 件，与应装 {} 件一致（模拟识别，仅供参考）", n, e));
  }
  // A miss by one is reported with more confidence than a larger one: 4 found of 5 expected gives
  // 0.6, 2 found gives 0.45.
  const float confidence = abs_diff(n, e) == 1 ? 0.6f : 0.45f;
  return verdict("count", false, confidence,
                 fmt::format("模拟计数：画面里数到约 {} 件，应装 {} "
                             "件，件数对不上，请人工核对（模拟识别，粘连/遮挡时计数会偏）",
                             n, e));
}

InferenceOutcome check_match(const AnalysisFrame& image, std::uint32_t e) {
  const std::uint32_t n = counted_items(image);
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const auto luma = sim_pixels_to_luma(image);
  // Marks strong brightness steps between horizontal neighbours, which the upright bars of a
  // barcode produce densely. The first pixel of each row has no left neighbour and stays 0.
  std::vector<std::uint8_t> edges(luma.size(), 0);
  if (w >= 2) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      for (std::uint32_t x = 1; x < w; ++x) {
        edges[row + x] = abs_diff(luma[row + x], luma[row + x - 1]) > 50 ? 1 : 0;
      }
    }
  }
  // The share of marked pixels in the densest window. The window shrinks to fit a small picture,
  // as max_window_mean would otherwise return 0 for it.
  const float d =
      max_window_mean(integral_image(edges, w, h), w, h, std::min(w, 40u), std::min(h, 28u));
  // The count is judged first, so a mismatch is reported whatever the edge share is.
  if (n != e) {
    return verdict("match", false, 0.55f,
                   fmt::format("模拟货单核对：画面件数约 {} 件，与清单 {} "
                               "件对不上，疑似漏装/多装，请人工核对（模拟识别，仅供参考）",
                               n, e));
  }
  // With the full 40 x 28 window of 1,120 pixels, this needs 168 marked ones.
  if (d >= 0.15f) {
    return verdict("match", true, 0.7f,
                   fmt::format("模拟货单核对：件数 {} "
                               "与清单一致，画面里有条码状区域（模拟版只凭件数/"
                               "条码区等弱信号判断，错件只能提示疑似，请以扫码记录为准）",
                               n));
  }
  return verdict("match", false, 0.5f,
                 "模拟货单核对：件数对得上，但没看到明显的条码状区域，疑似错件或条码被遮挡，请人工"
                 "核对（模拟版凭弱信号判断，错件仅供疑似参考）");
}

InferenceOutcome check_seal(const AnalysisFrame& image) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  const auto luma = sim_pixels_to_luma(image);
  // The band searched for the closing line, as percentages of the picture. At 320 x 240 it covers
  // x 38 to 280 and y 72 to 143, which makes 243 columns.
  const std::uint64_t x0 = 12 * w / 100;
  const std::uint64_t x1 = 88 * w / 100;
  const std::uint64_t y0 = 30 * h / 100;
  const std::uint64_t y1 = std::max(y0 + 1, 60 * h / 100);
  std::uint64_t longest = 0;
  // Starts at row 1 at the earliest, because each pixel is compared with the one above it.
  for (std::uint64_t y = std::max<std::uint64_t>(y0, 1); y < y1 && y < h; ++y) {
    std::uint64_t run = 0;
    for (std::uint64_t x = x0; x < x1; ++x) {
      const std::size_t i = y * w + x;
      // Follows a horizontal line as an unbroken run of vertical brightness steps within one row.
      // A single weak pixel ends the run, and a line that slants into the next row is not joined
      // up.
      if (abs_diff(luma[i], luma[i - w]) > 40) {
        longest = std::max(longest, ++run);
      } else {
        run = 0;
      }
    }
  }
  // The longest run as a share of the band width; in a 243-column band, 134 pixels are enough to
  // pass 0.55. The divisor is at least 1 for pictures too narrow to have a band.
  const float c = static_cast<float>(longest) /
                  static_cast<float>(std::max<std::uint64_t>(1, x1 > x0 ? x1 - x0 : 0));

  // The centre region where an open box would show its dark inside. At 320 x 240 it is x 96 to 223
  // and y 86 to 133, or 6,144 pixels.
  const std::uint64_t cx0 = 30 * w / 100;
  const std::uint64_t cx1 = 70 * w / 100;
  const std::uint64_t cy0 = 36 * h / 100;
  const std::uint64_t cy1 = std::min(h, std::max(cy0 + 1, 56 * h / 100));
  std::uint64_t dark = 0;
  for (std::uint64_t y = cy0; y < cy1; ++y) {
    for (std::uint64_t x = cx0; x < cx1; ++x) {
      const std::uint8_t* p = &image.rgb[(y * w + x) * 3];
      // The weighted sum is left undivided, so 70000 corresponds to a grey value of 70.
      if (299u * p[0] + 587u * p[1] + 114u * p[2] < 70000u) ++dark;
    }
  }
  const std::uint64_t area = (cx1 > cx0 ? cx1 - cx0 : 0) * (cy1 > cy0 ? cy1 - cy0 : 0);
  const float k = area == 0 ? 0.0f : static_cast<float>(dark) / static_cast<float>(area);

  if (c >= 0.55f && k < 0.35f) {
    // Maps continuity 0.55 to 1 linearly onto confidence 0.55 to 0.9.
    const float confidence = std::min(1.0f, std::max(0.0f, (c - 0.55f) * 0.35f / 0.45f + 0.55f));
    return verdict("seal", true, confidence,
                   fmt::format("模拟封箱检查：箱口有一条贯穿的直线（连续度 "
                               "{}%），未见箱内暗腔，看起来已封箱（模拟识别，仅供参考）",
                               percent(c)));
  }
  return verdict("seal", false, 0.55f,
                 fmt::format("模拟封箱检查：箱口直线连续度 {}%、中心暗区 "
                             "{}%，看起来还没封好或箱口开着，请人工确认（模拟识别，仅供参考）",
                             percent(c), percent(k)));
}

InferenceOutcome check_label(const AnalysisFrame& image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  std::vector<std::uint8_t> white(static_cast<std::size_t>(w) * h, 0);
  for (std::size_t i = 0; i < white.size(); ++i) {
    const std::uint8_t* p = &image.rgb[i * 3];
    // The braced-list form of minmax returns values; the two-argument form returns references,
    // which could dangle on temporaries.
    const auto [lo, hi] = std::minmax({p[0], p[1], p[2]});
    // White means bright and nearly colourless: (230, 225, 210) has a spread of 20 and counts,
    // while (255, 240, 200) is as bright but has a spread of 55 and does not.
    white[i] = hi >= 215 && hi - lo < 26 ? 1 : 0;
  }
  const float s =
      max_window_mean(integral_image(white, w, h), w, h, std::min(w, 48u), std::min(h, 32u));
  if (s >= 0.72f) {
    // A share of 0.72 gives a confidence of about 0.82, and a fully white window gives 0.95.
    return verdict("label", true, std::min(1.0f, s * 0.45f + 0.5f),
                   fmt::format("模拟面单检查：画面里有一块白色矩形区域（白色占比 "
                               "{}%），看起来面单已贴（模拟识别，仅供参考）",
                               percent(s)));
  }
  return verdict("label", false, 0.5f,
                 fmt::format("模拟面单检查：没找到明显的白色面单状区域（最高白色占比 "
                             "{}%），疑似还没贴面单，请人工确认（模拟识别，仅供参考）",
                             percent(s)));
}

// Compares each picture with the one checked just before it, not with a fixed reference. A lasting
// change thus warns once: the changed picture becomes the baseline, and an identical next one
// passes.
InferenceOutcome check_anomaly(SimulationState& state, const AnalysisFrame& image) {
  auto luma = sim_pixels_to_luma(image);
  std::optional<AnomalyBaseline> old;
  {
    // Held only for the exchange; the comparison runs outside the lock.
    std::lock_guard lock(state.mutex);
    // Takes the old baseline and stores the new one in a single locked step, so two simultaneous
    // calls cannot compare with the same baseline. The grey values are copied in because the loop
    // below still needs them.
    old = std::exchange(state.baseline, AnomalyBaseline{image.width, image.height, luma});
  }
  if (!old) {
    return verdict(
        "anomaly", true, 0.5f,
        "模拟异常检查：这是第一帧，还没有对比基线，本帧已存作基线（模拟识别，仅供参考）");
  }
  // Besides explaining the size change to the user, this keeps the loop below from indexing past
  // the old grey values.
  if (old->width != image.width || old->height != image.height || old->luma.size() != luma.size()) {
    return verdict("anomaly", true, 0.5f,
                   "模拟异常检查：画面尺寸变了，已按本帧重建对比基线（模拟识别，仅供参考）");
  }
  std::size_t changed = 0;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    if (abs_diff(luma[i], old->luma[i]) > 30) ++changed;
  }
  const float r =
      static_cast<float>(changed) / static_cast<float>(std::max<std::size_t>(1, luma.size()));
  // At 320 x 240, 3,840 changed pixels of 76,800 reach the limit. Confidence grows with the share:
  // 0.5 gives 0.75, and a complete change gives 0.9.
  if (r >= 0.05f) {
    return verdict(
        "anomaly", false, std::min(1.0f, std::min(r, 1.0f) * 0.3f + 0.6f),
        fmt::format("模拟异常检查：画面有 {}% "
                    "区域刚刚发生变化，疑似有手或异物进入画面，请留意（模拟识别，仅供参考）",
                    percent(r)));
  }
  return verdict(
      "anomaly", true, 0.8f,
      fmt::format("模拟异常检查：画面变化很小（{}%），没有发现手或异物入框（模拟识别，仅供参考）",
                  percent(r)));
}

// Takes the outcome by value so that it lives in the coroutine frame until the caller awaits it.
boost::asio::awaitable<InferenceOutcome> ready(InferenceOutcome outcome) { co_return outcome; }

}  // namespace

std::shared_ptr<SimulationState> init_shared_simulation_state() {
  return std::make_shared<SimulationState>();
}

// Every local engine from create_inference_engine gets this same state, so the anomaly baseline
// outlives the engine that stored it.
std::shared_ptr<SimulationState> shared_simulation_state() {
  // Made once; a caller that arrives while it is being made waits for it.
  static const std::shared_ptr<SimulationState> state = init_shared_simulation_state();
  return state;
}

std::expected<CheckPlan, InferenceOutcome> read_check_plan(
    const std::optional<std::string>& context) {
  // A missing context and one of nothing but white space are treated alike.
  const std::string_view text = context ? base::trim_white_space(*context) : std::string_view{};
  if (text.empty()) {
    return std::unexpected(
        not_configured("还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过"));
  }
  auto tree = base::parse_json(text);
  if (!tree) {
    return std::unexpected(not_configured("检查计划格式不对（不是有效 JSON），本次模拟识别已跳过"));
  }
  const nlohmann::json plan = base::to_nlohmann(*tree);
  CheckPlan out;
  if (plan.is_object()) {
    if (const auto check = plan.find("check"); check != plan.end() && check->is_string()) {
      out.check = base::ascii_lower(base::trim_white_space(check->get_ref<const std::string&>()));
    }
  }
  static constexpr std::string_view kChecks[] = {"count", "match", "seal", "label", "anomaly"};
  if (std::find(std::begin(kChecks), std::end(kChecks), out.check) == std::end(kChecks)) {
    return std::unexpected(not_configured(
        "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过"));
  }
  // A missing count is no error here, since only the count and match checks need it; run_check
  // refuses those two without it.
  out.expected_count = expected_count(plan);
  return out;
}

// Shrinks by picking the nearest source pixel, without averaging, and keeps the proportions: 1280
// x 720 becomes 320 x 180. A picture already narrow enough is returned as it is and never
// enlarged.
AnalysisFrame working_image(AnalysisFrame decoded) {
  const std::uint64_t w0 = decoded.width;
  const std::uint64_t h0 = decoded.height;
  if (w0 <= kWorkingWidth) return decoded;
  const float scaled =
      static_cast<float>(h0) * (static_cast<float>(kWorkingWidth) / static_cast<float>(w0));
  // A very flat picture could round to no rows at all: 4000 x 5 scales to a height of 0.4, which
  // is raised to 1.
  const std::uint64_t h1 =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(scaled)));
  AnalysisFrame out;
  out.captured_at = decoded.captured_at;
  out.width = kWorkingWidth;
  out.height = static_cast<std::uint32_t>(h1);
  out.rgb.resize(static_cast<std::size_t>(kWorkingWidth) * h1 * 3);
  std::uint8_t* dst = out.rgb.data();
  for (std::uint64_t y = 0; y < h1; ++y) {
    // Integer scaling maps each target row back to its source: from 720 rows to 180, row 1 reads
    // source row 4.
    const std::uint64_t sy = std::min(h0 - 1, y * h0 / h1);
    const std::uint8_t* src_row = decoded.rgb.data() + sy * w0 * 3;
    for (std::uint64_t x = 0; x < kWorkingWidth; ++x) {
      const std::uint64_t sx = std::min(w0 - 1, x * w0 / kWorkingWidth);
      const std::uint8_t* p = src_row + sx * 3;
      *dst++ = p[0];
      *dst++ = p[1];
      *dst++ = p[2];
    }
  }
  return out;
}

InferenceOutcome run_check(SimulationState& state, const CheckPlan& plan,
                           const AnalysisFrame& image) {
  if (plan.check == "count") {
    if (!plan.expected_count) return not_configured("检查计划里缺少应装件数，本次模拟计数已跳过");
    return check_count(image, *plan.expected_count);
  }
  if (plan.check == "match") {
    if (!plan.expected_count) {
      return not_configured("检查计划里缺少应装清单，本次模拟货单核对已跳过");
    }
    return check_match(image, *plan.expected_count);
  }
  if (plan.check == "seal") return check_seal(image);
  if (plan.check == "label") return check_label(image);
  // Takes any name not matched above, so it relies on read_check_plan having admitted only the
  // five known checks.
  return check_anomaly(state, image);
}

InferenceOutcome simulate_check(SimulationState& state, const InferenceRequest& request) {
  // The plan is read before the picture is decoded, so a request with a bad plan costs no decoding
  // and is answered with the plan's error.
  auto plan = read_check_plan(request.context);
  if (!plan) return std::move(plan.error());
  const auto bytes = platform::base64_decode_strict(base::trim_white_space(request.image_base64));
  if (!bytes) return unavailable("快照数据损坏（base64 解不开），本次模拟识别已跳过");
  if (bytes->empty()) return unavailable("还没有可用的打包台快照，本次模拟识别已跳过");
  const std::vector<std::uint8_t> jpeg(bytes->begin(), bytes->end());
  auto decoded = decode_jpeg_frame(jpeg, std::chrono::system_clock::now());
  // The exact size test is what lets the checks index rgb by width and height without bounds
  // checks of their own.
  if (!decoded || decoded->width == 0 || decoded->height == 0 ||
      decoded->rgb.size() != static_cast<std::size_t>(decoded->width) * decoded->height * 3) {
    return unavailable("快照不是有效的 JPEG 画面，本次模拟识别已跳过");
  }
  return run_check(state, *plan, working_image(std::move(*decoded)));
}

boost::asio::awaitable<InferenceOutcome> SimulationEngine::run(InferenceRequest request) {
  // The work is done now, on the caller's thread; the operation only hands back the result and
  // holds nothing of the engine.
  return ready(simulate_check(*state_, request));
}

// Estimates the background as the per-channel median of every third pixel along the four edges, so
// an item that covers less than half of the samples does not set the colour. The picture must not
// be empty, because the last row and column are read.
Rgb border_background_rgb(const AnalysisFrame& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  std::array<std::vector<std::uint8_t>, 3> samples;
  auto take = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = &image.rgb[(y * w + x) * 3];
    for (int c = 0; c < 3; ++c) samples[c].push_back(p[c]);
  };
  for (std::size_t x = 0; x < w; x += 3) {
    take(x, 0);
    take(x, h - 1);
  }
  for (std::size_t y = 0; y < h; y += 3) {
    take(0, y);
    take(w - 1, y);
  }
  Rgb out{};
  for (int c = 0; c < 3; ++c) {
    auto& s = samples[c];
    if (s.empty()) continue;
    // nth_element orders only as far as the middle needs, which is cheaper than a full sort. With
    // an even number of samples this is the upper middle: index 2 of 4.
    const auto mid = s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2);
    std::nth_element(s.begin(), mid, s.end());
    out[c] = *mid;
  }
  return out;
}

std::vector<std::uint8_t> pixel_change_mask(const AnalysisFrame& image, Rgb background) {
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> mask(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.rgb[i * 3];
    const std::uint32_t d = abs_diff(p[0], background[0]) + abs_diff(p[1], background[1]) +
                            abs_diff(p[2], background[2]);
    // The three channel differences are added up: 30 in each makes 90 and is still background, 31
    // in each makes 93 and is marked.
    mask[i] = d > 90 ? 1 : 0;
  }
  return mask;
}

// Flood-fills each region of set pixels joined by their sides, not corners, and returns the region
// sizes, largest first. A mask shorter than the picture is read only as far as it goes.
std::vector<std::uint32_t> count_blobs(const std::vector<std::uint8_t>& mask, std::uint32_t width,
                                       std::uint32_t height) {
  const std::size_t w = width;
  const std::size_t n = std::min(w * height, mask.size());
  // Smaller regions are dropped as specks. At 320 x 240 the limit is 76,800 / 400 = 192 pixels;
  // pictures of up to 9,600 pixels use 24.
  const std::size_t min_size = std::max<std::size_t>(24, w * height / 400);
  std::vector<std::uint8_t> visited(n, 0);
  // Explicit stack: a region can be the whole picture.
  struct Pixel {
    std::uint32_t x, y;
  };
  std::vector<Pixel> stack;
  std::vector<std::uint32_t> sizes;
  auto visit = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t j = y * w + x;
    if (j < n && mask[j] && !visited[j]) {
      // Marked when pushed, not when popped; otherwise a pixel reached from two neighbours would
      // be stacked and counted twice.
      visited[j] = 1;
      stack.push_back({x, y});
    }
  };
  for (std::size_t start = 0; start < n; ++start) {
    if (!mask[start] || visited[start]) continue;
    std::size_t size = 0;
    visit(static_cast<std::uint32_t>(start % w), static_cast<std::uint32_t>(start / w));
    while (!stack.empty()) {
      const Pixel p = stack.back();
      stack.pop_back();
      ++size;
      // The edge tests keep the unsigned coordinates from wrapping below zero and stop a region
      // from running on into the next row.
      if (p.x > 0) visit(p.x - 1, p.y);
      if (p.x + 1 < width) visit(p.x + 1, p.y);
      if (p.y > 0) visit(p.x, p.y - 1);
      if (p.y + 1 < height) visit(p.x, p.y + 1);
    }
    if (size >= min_size) sizes.push_back(static_cast<std::uint32_t>(size));
  }
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  return sizes;
}

std::vector<std::uint8_t> sim_pixels_to_luma(const AnalysisFrame& image) {
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> luma(n);
  for (std::size_t i = 0; i < n; ++i)
    luma[i] = static_cast<std::uint8_t>(luma_of(&image.rgb[i * 3]));
  return luma;
}

// Builds a table in which entry (y + 1, x + 1) is the sum of the mask over rows 0 to y and columns
// 0 to x. The extra zero row and column spare max_window_mean a special case at the top and left
// edges. The mask must hold width * height entries.
std::vector<std::uint32_t> integral_image(const std::vector<std::uint8_t>& mask,
                                          std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = static_cast<std::size_t>(width) + 1;
  std::vector<std::uint32_t> table(stride * (static_cast<std::size_t>(height) + 1), 0);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint32_t row_sum = 0;
    for (std::size_t x = 0; x < width; ++x) {
      row_sum += mask[y * width + x];
      table[(y + 1) * stride + x + 1] = table[y * stride + x + 1] + row_sum;
    }
  }
  return table;
}

// Returns the highest mean over windows of w x h, or 0 when the window is empty or larger than the
// picture.
float max_window_mean(const std::vector<std::uint32_t>& table, std::uint32_t width,
                      std::uint32_t height, std::uint32_t w, std::uint32_t h) {
  if (width < w || height < h || w == 0 || h == 0) return 0.0f;
  const std::size_t stride = static_cast<std::size_t>(width) + 1;
  const float area = static_cast<float>(static_cast<std::uint64_t>(w) * h);
  float best = 0.0f;
  // Windows are tried only at multiples of 8. A 48-pixel-wide label that starts at column 4 is
  // measured from 0 or 8, so 4 of its columns fall outside.
  for (std::size_t top = 0; top + h <= height; top += 8) {
    for (std::size_t left = 0; left + w <= width; left += 8) {
      // Four table entries give the window sum at any window size: with corners 10, 6, 7 and 5 it
      // is 10 - 6 - 7 + 5 = 2. The unsigned value may wrap on the way, but the last addition
      // brings it back.
      const std::uint32_t sum = table[(top + h) * stride + left + w] -
                                table[top * stride + left + w] - table[(top + h) * stride + left] +
                                table[top * stride + left];
      best = std::max(best, static_cast<float>(sum) / area);
    }
  }
  return best;
}

}  // namespace hub::vision
