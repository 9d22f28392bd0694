#pragma once
// CAS continuous output: the fixed 22-byte form, or a comma-separated line.
#include "core/scale/frame.hpp"

namespace hub::scale {

// A 22-byte CAS frame at the front of the buffer, else a line.
std::optional<FoundFrame> find_cas_frame(std::string_view buffer);

// Header ST/US/OL, weight and unit; the unit hint is not used.
ParseOutcome parse_cas_frame(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace hub::scale
