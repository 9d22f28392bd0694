#pragma once
// Checks that a parse outcome is the expected reading.
#include <gtest/gtest.h>

#include <string_view>

#include "core/scale/frame.hpp"

namespace hub::scale {

inline void expect_reading(const ParseOutcome& outcome, double grams, std::string_view unit,
                           bool stable, std::string_view what) {
  const auto* reading = std::get_if<ScaleReading>(&outcome);
  ASSERT_NE(reading, nullptr) << what;
  EXPECT_DOUBLE_EQ(reading->weight_g, grams) << what;
  EXPECT_EQ(reading->unit, unit) << what;
  EXPECT_EQ(reading->stable, stable) << what;
}

}  // namespace hub::scale
