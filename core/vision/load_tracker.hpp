#pragma once
// Whether the frame pump keeps up with a worker's frame rate: a saturation level 0 to 3 stepped
// with hysteresis, and the advice to degrade the packing checks at the top level.
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace hub::vision {

using LoadClock = std::chrono::steady_clock;

struct SaturationTracker {
  std::deque<std::pair<LoadClock::time_point, std::uint64_t>> samples;  // oldest first
  LoadClock::time_point last_check;
  float target_fps = 0;
  bool degrade_advised = false;
  std::uint8_t level = 0;
  std::uint8_t low_streak = 0;
  std::uint8_t high_streak = 0;
};

SaturationTracker new_saturation_tracker(float target_fps,
                                         LoadClock::time_point now = LoadClock::now());

// Keeps the samples of the last 40 s.
void note_processed_frame(SaturationTracker& tracker, std::uint64_t frames_decoded,
                          LoadClock::time_point now = LoadClock::now());

// At most once per 5 s; true when the level or the advice changed.
bool evaluate_saturation(SaturationTracker& tracker, LoadClock::time_point now);

}  // namespace hub::vision
