#pragma once
// How long a test waits for something that only fails to come when the code is broken.
#include <chrono>

namespace hub::testing {

inline constexpr std::chrono::seconds kHangLimit{60};

}  // namespace hub::testing
