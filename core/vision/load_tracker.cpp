#include "core/vision/load_tracker.hpp"

namespace hub::vision {
namespace {

using std::chrono::seconds;

std::int64_t whole_seconds(LoadClock::duration d) {
  return std::chrono::duration_cast<seconds>(d).count();
}

void bump(std::uint8_t& streak) {
  if (streak < 255) ++streak;
}

}  // namespace

SaturationTracker new_saturation_tracker(float target_fps, LoadClock::time_point now) {
  SaturationTracker t;
  t.last_check = now;
  t.target_fps = target_fps;
  return t;
}

void note_processed_frame(SaturationTracker& tracker, std::uint64_t frames_decoded,
                          LoadClock::time_point now) {
  tracker.samples.emplace_back(now, frames_decoded);
  while (!tracker.samples.empty() && now - tracker.samples.front().first > seconds(40))
    tracker.samples.pop_front();
}

bool evaluate_saturation(SaturationTracker& tracker, LoadClock::time_point now) {
  if (whole_seconds(now - tracker.last_check) < 5) return false;
  tracker.last_check = now;
  if (tracker.samples.empty()) return false;
  const std::uint64_t newest = tracker.samples.back().second;
  const std::pair<LoadClock::time_point, std::uint64_t>* base = nullptr;
  for (auto it = tracker.samples.rbegin(); it != tracker.samples.rend(); ++it) {
    if (whole_seconds(now - it->first) >= 15) {
      base = &*it;
      break;
    }
  }
  if (base == nullptr) return false;
  const double rate =
      static_cast<double>(newest >= base->second ? newest - base->second : 0) / 15.0;

  const std::uint8_t level_before = tracker.level;
  const bool advised_before = tracker.degrade_advised;
  const double target = tracker.target_fps;
  if (rate < 0.5 * target) {
    bump(tracker.low_streak);
    tracker.high_streak = 0;
    if (tracker.low_streak >= 2) {
      if (tracker.level >= 3)
        tracker.degrade_advised = true;
      else
        ++tracker.level;
      tracker.low_streak = 0;
    }
  } else if (rate > 0.9 * target) {
    bump(tracker.high_streak);
    tracker.low_streak = 0;
    if (tracker.high_streak >= 3) {
      if (tracker.level > 0) --tracker.level;
      tracker.degrade_advised = false;
      tracker.high_streak = 0;
    }
  } else {
    tracker.low_streak = 0;
    tracker.high_streak = 0;
  }
  return tracker.level != level_before || tracker.degrade_advised != advised_before;
}

}  // namespace hub::vision
