#pragma once
// Mettler Toledo Standard Continuous Output: STX, three status words, weight, tare, CR, checksum.
#include "core/scale/frame.hpp"

namespace hub::scale {

// A 17- or 18-byte frame starting with STX; other bytes are dropped one at a time.
std::optional<FoundFrame> find_toledo_frame(std::string_view buffer);

// Weight from the status words and the weight field; the unit hint is not used.
ParseOutcome parse_toledo_frame(std::string_view frame,
                                const std::optional<std::string>& unit_hint);

}  // namespace hub::scale
