#pragma once
// Line framing and the generic ASCII weight line.
#include "core/scale/frame.hpp"

namespace hub::scale {

// One LF-terminated line with trailing CRs removed; over 512 bytes without LF, the whole buffer.
std::optional<FoundFrame> find_line_frame(std::string_view buffer);

// A text weight line: status prefix ST/US/OL, first number, optional unit (else the hint or kg).
ParseOutcome parse_ascii_frame(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace hub::scale
