/*
 * Measures how far a door region has drifted from its closed-door brightness and turns that into
 * an open or closed verdict. configure must supply a region and a baseline before evaluate can
 * measure; evaluate then reduces the region to block means, averages their distance from the
 * baseline and compares the result with two thresholds. The last verdict is kept between frames,
 * since scores between the thresholds leave it as it was.
 */
#include "core/detect/dock_door.hpp"

#include <cmath>

#include "core/detect/detector_settings.hpp"

namespace hub::vision {

namespace {

using nlohmann::json;

// Rows times columns must equal kDoorBlocks (6 * 8 = 48), since door_block_luma writes out[j *
// kBandCols + k] without a bounds check.
constexpr std::uint64_t kBandRows = 6;
constexpr std::uint64_t kBandCols = 8;

std::uint64_t floor_scaled(double fraction, std::uint64_t size) {
  const double v = std::floor(fraction * static_cast<double>(size));
  return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Entries that are not numbers are skipped, but exactly 48 numbers must remain; a 49th or a
// shortage discards the whole baseline.
std::optional<DoorBlocks> baseline_setting(const json& value) {
  if (!value.is_array()) return std::nullopt;
  DoorBlocks out{};
  std::size_t n = 0;
  for (const auto& v : value) {
    if (!v.is_number()) continue;
    if (n == kDoorBlocks) return std::nullopt;
    out[n++] = v.get<double>();
  }
  if (n != kDoorBlocks) return std::nullopt;
  return out;
}

}  // namespace

DoorBlocks door_block_luma(const AnalysisFrame& frame, const NormalizedRoi& roi) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  // Grey values are taken straight from the RGB bytes of the region, which is what frame_to_gray
  // gives for those pixels, without converting the rest of the frame.
  const std::uint64_t pixels = frame.rgb.size() / 3;
  const std::uint8_t* rgb = frame.rgb.data();

  // Region to pixels, at least one wide and high: in a frame 1920 pixels wide, x 0.25 and w 0.5
  // give columns 480 to 1440, so each of the 8 blocks is 120 wide.
  const std::uint64_t x0 = floor_scaled(roi.x, w);
  const std::uint64_t x1 = std::max(std::min(w, floor_scaled(roi.x + roi.w, w)), x0 + 1);
  const std::uint64_t y0 = floor_scaled(roi.y, h);
  const std::uint64_t y1 = std::max(std::min(h, floor_scaled(roi.y + roi.h, h)), y0 + 1);
  const std::uint64_t dx = x1 - x0;
  const std::uint64_t dy = y1 - y0;

  DoorBlocks out{};
  for (std::uint64_t j = 0; j < kBandRows; ++j) {
    const std::uint64_t ys = y0 + j * dy / kBandRows;
    // A region under 6 rows still gives each band one row, by sharing: with dy = 3, bands 0 and 1
    // both take the first row.
    const std::uint64_t ye = std::min(y1, std::max(y0 + (j + 1) * dy / kBandRows, ys + 1));
    for (std::uint64_t k = 0; k < kBandCols; ++k) {
      const std::uint64_t xs = x0 + k * dx / kBandCols;
      const std::uint64_t xe = std::min(x1, std::max(x0 + (k + 1) * dx / kBandCols, xs + 1));
      std::uint64_t sum = 0;
      std::uint64_t count = 0;
      for (std::uint64_t y = ys; y < std::min(ye, h); ++y) {
        const std::uint64_t row = y * w;
        for (std::uint64_t x = xs; x < std::min(xe, w); ++x) {
          const std::uint64_t p = row + x;
          if (p >= pixels) break;
          const std::uint8_t* px = rgb + p * 3;
          sum += (77U * px[0] + 150U * px[1] + 29U * px[2]) >> 8;
          ++count;
        }
      }
      out[j * kBandCols + k] =
          count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
    }
  }
  return out;
}

const DetectorDescriptor& DockDoorOpenDetector::descriptor() const {
  return dock_door_descriptor();
}

void DockDoorOpenDetector::configure(const nlohmann::json& settings) {
  const auto& ref = setting(settings, "door_ref");
  door_ref_ = ref.is_string() ? ref.get<std::string>() : std::string();
  roi_ = roi_setting(settings);
  baseline_ = baseline_setting(setting(settings, "baseline_blocks"));
  open_score_ = clamped_number(setting(settings, "open_score"), 0.05, 0.6, 0.18);
  close_score_ = clamped_number(setting(settings, "close_score"), 0.02, 0.5, 0.1);
  // The closing threshold must stay below the opening one or the zone that holds the last verdict
  // vanishes; open 0.1 with close 0.3 gives close 0.05.
  if (open_score_ <= close_score_) close_score_ = open_score_ / 2;
}

std::vector<DetectorObservation> DockDoorOpenDetector::evaluate(
    const AnalysisFrame* frame, std::chrono::system_clock::time_point /*now*/) {
  DetectorObservation obs{"dock_door_open", door_ref_, std::nullopt, nullptr, false};
  const char* reason = frame == nullptr ? "no_frame"
                       : !roi_          ? "roi_missing"
                       : !baseline_     ? "baseline_missing"
                                        : nullptr;
  if (reason != nullptr) {
    obs.details = {{"door_state", "unknown"}, {"reason", reason}};
    return {obs};
  }
  const DoorBlocks blocks = door_block_luma(*frame, *roi_);
  double total = 0;
  for (std::size_t i = 0; i < kDoorBlocks; ++i)
    total += std::abs(blocks[i] - (*baseline_)[i]) / 255;
  // Mean difference as a fraction of full scale: all blocks 51 grey levels off their baseline give
  // 51 / 255 = 0.2, which counts as open at the default 0.18.
  const double d = total / kDoorBlocks;
  if (d >= open_score_) {
    door_open_ = true;
  } else if (d <= close_score_) {
    door_open_ = false;
  }
  obs.score = static_cast<float>(d);
  obs.details = {{"door_state", door_open_ ? "open" : "closed"}, {"score", d}};
  obs.triggered = door_open_;
  return {obs};
}

}  // namespace hub::vision
