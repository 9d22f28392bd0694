#pragma once
// NCI framing (replies end with ETX) and the NCI weight reply.
#include "core/scale/frame.hpp"

namespace hub::scale {

// Everything before the first ETX; over 512 bytes without ETX, the bytes are dropped.
std::optional<FoundFrame> find_etx_frame(std::string_view buffer);

// Weight line, CR, status, CR; the unit hint is not used.
ParseOutcome parse_nci_frame(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace hub::scale
