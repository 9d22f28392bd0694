#pragma once
// Shared body of the scale frame targets: the framer walks the whole input as a receive buffer
// and must always drop between 1 and the buffered bytes; every frame, and the raw input, goes
// through the parser, whose texts must stay valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/utf8.hpp"
#include "core/scale/frame.hpp"

namespace hub::scale::fuzz {

inline void check_outcome(const ParseOutcome& outcome) {
  if (const auto* reading = std::get_if<ScaleReading>(&outcome)) {
    if (!platform::is_valid_utf8(reading->unit)) std::abort();
  } else if (const auto* error = std::get_if<ParseError>(&outcome)) {
    if (error->text.empty() || !platform::is_valid_utf8(error->text)) std::abort();
  }
}

inline int run(FrameFinder find, FrameParser parse, const std::uint8_t* data, std::size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> hints[] = {std::nullopt, "lbs", "pcs"};
  for (const auto& hint : hints) check_outcome(parse(buffer, hint));
  while (auto found = find(buffer)) {
    if (found->consumed == 0 || found->consumed > buffer.size()) std::abort();
    if (found->frame.size() > found->consumed) std::abort();
    if (!found->frame.empty()) check_outcome(parse(found->frame, hints[0]));
    buffer.remove_prefix(found->consumed);
  }
  return 0;
}

}  // namespace hub::scale::fuzz
