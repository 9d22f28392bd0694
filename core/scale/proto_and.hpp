#pragma once
// The A&D standard format: header, comma, sign, 8-character value, 3-character unit.
#include "core/scale/frame.hpp"

namespace hub::scale {

// One A&D line (framed by find_line_frame); the unit hint is not used.
ParseOutcome parse_and_frame(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace hub::scale
