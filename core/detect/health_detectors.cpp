/*
 * Judges camera health from the frames alone: whether the stream is down or frozen, and whether
 * the lens looks covered. Both detectors fingerprint each frame to spot repeats. The offline one
 * turns repeated or absent frames into an outage, alarms once it lasts long enough, and counts
 * recoveries to tell an unstable link from a plain outage; the occlusion one measures flatness and
 * compares texture with a learned baseline. Both carry state between calls, so each camera needs
 * its own instance and frames in time order.
 */
#include "core/detect/health_detectors.hpp"

#include <cmath>

#include "core/detect/detector_settings.hpp"

namespace hub::vision {

namespace {

using nlohmann::json;

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr std::uint64_t kGolden = 11400714819323198485ULL;

constexpr std::int64_t kRecoveryWindowS = 600;
constexpr std::int64_t kStableAgainAfterS = 1800;
constexpr std::size_t kUnstableAfterRecoveries = 2;

constexpr int kCellRows = 12;
constexpr int kCellCols = 16;
constexpr double kFlatDeviation = 4.0;

// Whole seconds from `from` to `to`, rounded toward zero.
std::int64_t seconds_between(WallClock from, WallClock to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Start and end (exclusive) of band `i` of `n` over `size` pixels; never empty.
std::pair<std::uint64_t, std::uint64_t> band(std::uint64_t i, std::uint64_t n, std::uint64_t size) {
  const std::uint64_t lo = i * size / n;
  // With fewer pixels than bands, neighbours overlap instead of being empty: size 10 in 16 bands
  // gives 0..1 for both band 0 and band 1. size must be above 0.
  const std::uint64_t hi = std::min(size, std::max((i + 1) * size / n, lo + 1));
  return {lo, hi};
}

}  // namespace

// Hashes evenly spaced bytes, 1024 to 2047 of them in larger frames, and only their upper four
// bits, so noise such as 17 turning into 30 goes unseen while 15 turning into 16 changes the
// result.
std::uint64_t frame_fingerprint(const AnalysisFrame& frame) {
  const std::size_t n = frame.rgb.size();
  const std::size_t step = std::max<std::size_t>(1, n / 1024);
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < n; i += step) {
    const std::uint64_t v = static_cast<std::uint64_t>(frame.rgb[i] >> 4) + kGolden;
    h = (h ^ v) * kFnvPrime;
  }
  return h;
}

FlatnessStats frame_flatness_stats(const AnalysisFrame& frame) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  const auto g = frame_to_gray(frame.rgb, 3);
  if (w == 0 || h == 0 || g.size() < w * h) return {};

  FlatnessStats out;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < w * h; ++i) sum += g[i];
  out.mean_luma = static_cast<double>(sum) / static_cast<double>(w * h);

  if (w > 1) {
    std::uint64_t edges = 0;
    for (std::uint64_t y = 0; y < h; ++y) {
      const std::uint8_t* row = g.data() + y * w;
      for (std::uint64_t x = 1; x < w; ++x) {
        edges += static_cast<std::uint64_t>(std::abs(int{row[x]} - int{row[x - 1]}));
      }
    }
    out.edge_energy = static_cast<double>(edges) / static_cast<double>(h * (w - 1));
  }

  // With integer sums the population variance is (n·Σv² − (Σv)²) / n², so "deviation below 4"
  // is n·Σv² − (Σv)² < 16·n², exact and without a second pass over the cell.
  int cells = 0;
  int flat = 0;
  for (int j = 0; j < kCellRows; ++j) {
    const auto [y0, y1] = band(static_cast<std::uint64_t>(j), kCellRows, h);
    for (int i = 0; i < kCellCols; ++i) {
      const auto [x0, x1] = band(static_cast<std::uint64_t>(i), kCellCols, w);
      std::uint64_t s = 0;
      std::uint64_t sq = 0;
      for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = g.data() + y * w;
        for (std::uint64_t x = x0; x < x1; ++x) {
          s += row[x];
          sq += std::uint64_t{row[x]} * row[x];
        }
      }
      const std::uint64_t count = (y1 - y0) * (x1 - x0);
      ++cells;
      // Never negative, so unsigned is enough, and 128 bits leave room for the products. Values
      // 100 and 106 give 2 * 21236 - 206 * 206 = 36, below 16 * 4 = 64, so flat; 100 and 108 give
      // exactly 64 and are not.
      const unsigned __int128 spread =
          static_cast<unsigned __int128>(count) * sq - static_cast<unsigned __int128>(s) * s;
      const auto limit =
          static_cast<unsigned __int128>(kFlatDeviation * kFlatDeviation) * count * count;
      if (spread < limit) ++flat;
    }
  }
  out.flat_ratio = cells == 0 ? 1.0 : static_cast<double>(flat) / cells;
  return out;
}

// --- camera offline -------------------------------------------------------------------------

const DetectorDescriptor& CameraOfflineDetector::descriptor() const {
  return camera_offline_descriptor();
}

// Takes whole numbers only: 10 becomes 30 and 1000 becomes 300, while a negative, fractional or
// missing value gives 60. A running outage is not reset.
void CameraOfflineDetector::configure(const nlohmann::json& settings) {
  const auto& v = setting(settings, "threshold_s");
  threshold_s_ = 60;
  if (v.is_number_unsigned()) {
    threshold_s_ = std::clamp<std::uint64_t>(v.get<std::uint64_t>(), 30, 300);
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    threshold_s_ =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()), 30, 300);
  }
}

// An outage that reached the alarm counts as a cycle and a recovery; a shorter one only as jitter.
void CameraOfflineDetector::end_outage(WallClock now) {
  outage_since_.reset();
  if (alarmed_) {
    ++cycle_count_;
    recoveries_.push_back(now);
    last_recovery_at_ = now;
    while (!recoveries_.empty() && seconds_between(recoveries_.front(), now) > kRecoveryWindowS) {
      recoveries_.pop_front();
    }
    // Alarmed outages that recover at 0, 250 and 500 s are three within the window, so the mark is
    // set at 500; later ones keep that first time.
    if (recoveries_.size() > kUnstableAfterRecoveries && !unstable_since_) unstable_since_ = now;
  } else {
    ++jitter_count_;
  }
  alarmed_ = false;
}

std::vector<DetectorObservation> CameraOfflineDetector::evaluate(const AnalysisFrame* frame,
                                                                 WallClock now) {
  if (!first_seen_at_) first_seen_at_ = now;
  if (frame != nullptr) {
    const std::uint64_t f = frame_fingerprint(*frame);
    if (last_fingerprint_ == f) {
      if (!outage_since_) {
        // Counted from the last change, not from this repeat, so the time already spent frozen is
        // included.
        outage_since_ = last_change_at_;
        reason_ = "freeze";
      }
    } else {
      last_change_at_ = now;
      last_fingerprint_ = f;
      // Only a changed picture ends an outage: a stream that comes back with the same frame stays
      // in it, under the original reason.
      if (outage_since_) end_outage(now);
    }
  } else if (!outage_since_) {
    outage_since_ = last_change_at_ ? last_change_at_ : first_seen_at_;
    reason_ = "stream_down";
  }

  // Each alarmed recovery restarts the 1800 s wait. Clearing the list as well makes the link need
  // three new recoveries before it is marked again.
  if (unstable_since_ && last_recovery_at_ &&
      seconds_between(*last_recovery_at_, now) >= kStableAgainAfterS) {
    unstable_since_.reset();
    recoveries_.clear();
  }

  bool raised = false;
  json outage_s = nullptr;
  if (outage_since_) {
    const std::int64_t secs = seconds_between(*outage_since_, now);
    outage_s = secs;
    // A wall clock set back can make secs negative; the cast alone would turn that into a huge
    // value and raise an alarm.
    if (secs >= 0 && static_cast<std::uint64_t>(secs) >= threshold_s_) {
      alarmed_ = true;
      raised = true;
    }
  }
  const bool unstable = unstable_since_.has_value();
  json details = {{"reason", raised ? json(reason_) : json(nullptr)},
                  {"outage_s", outage_s},
                  {"jitter_count", jitter_count_},
                  {"cycle_count", cycle_count_}};
  std::vector<DetectorObservation> out;
  // Both codes are reported on every call. While the link is unstable, camera_offline is held back
  // and link_unstable stands in for it.
  out.push_back({"camera_offline", "", std::nullopt, details, raised && !unstable});
  out.push_back({"link_unstable", "", std::nullopt, std::move(details), unstable});
  return out;
}

// --- camera occlusion -----------------------------------------------------------------------

const DetectorDescriptor& CameraOcclusionDetector::descriptor() const {
  return camera_occlusion_descriptor();
}

void CameraOcclusionDetector::configure(const nlohmann::json& settings) {
  ratio_threshold_ = clamped_number(setting(settings, "ratio_threshold"), 0.5, 0.9, 0.7);
}

std::vector<DetectorObservation> CameraOcclusionDetector::evaluate(const AnalysisFrame* frame,
                                                                   WallClock /*now*/) {
  DetectorObservation obs{"camera_occlusion", "", std::nullopt, nullptr, false};
  if (frame == nullptr) return {obs};
  const std::uint64_t f = frame_fingerprint(*frame);
  if (last_fingerprint_ == f) {
    obs.details = {{"reason", "frozen_frame"}};
    return {obs};
  }
  last_fingerprint_ = f;

  const FlatnessStats stats = frame_flatness_stats(*frame);
  // Dividing by brightness keeps dimmer light from looking like lost texture: energy 6 at mean 120
  // gives 0.05. The floor of 1 covers black frames.
  const double texture = stats.edge_energy / std::max(stats.mean_luma, 1.0);
  const auto learn = [&] {
    texture_baseline_ = texture_baseline_ ? 0.95 * *texture_baseline_ + 0.05 * texture : texture;
  };
  // Few flat cells mean a clear view. Otherwise texture must reach 35 % of a baseline above 0.05,
  // for example 0.035 against 0.10, to pass.
  if (stats.flat_ratio < ratio_threshold_) {
    learn();
  } else if (texture_baseline_ && *texture_baseline_ > 0.05 &&
             texture >= 0.35 * *texture_baseline_) {
    // Evenly lit but still textured: a plain scene, not a covered lens.
    learn();
  } else {
    // Not learned, or a lasting cover could pull the baseline down until it passed as normal.
    obs.triggered = true;
  }
  obs.score = static_cast<float>(stats.flat_ratio);
  obs.details = {{"flat_ratio", stats.flat_ratio},
                 {"mean_luma", stats.mean_luma},
                 {"edge_energy", stats.edge_energy}};
  return {obs};
}

}  // namespace hub::vision
