#pragma once
// The contract shared by every serial frame finder and parser, and the text helpers they use.
// All of these are pure functions: no state, no I/O.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/api_base.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::scale {

// A frame cut off the front of the receive buffer. consumed is in 1..buffer size; an empty
// frame means the dropped bytes held nothing usable.
struct FoundFrame {
  std::size_t consumed = 0;
  std::string frame;
  friend bool operator==(const FoundFrame&, const FoundFrame&) = default;
};

// The frame carries no weight.
struct Ignored {
  friend bool operator==(Ignored, Ignored) = default;
};
// The scale reports overload.
struct Overload {
  friend bool operator==(Overload, Overload) = default;
};
// The frame could not be read; text is what the reader shows in its warning.
struct ParseError {
  std::string text;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

using ParseOutcome = std::variant<ScaleReading, Ignored, Overload, ParseError>;

// None when more bytes are needed (the buffer stays as it is).
using FrameFinder = std::optional<FoundFrame> (*)(std::string_view buffer);
using FrameParser = ParseOutcome (*)(std::string_view frame,
                                     const std::optional<std::string>& unit_hint);

// A framer that sees no frame boundary within this many bytes hands the bytes over or drops them.
inline constexpr std::size_t kMaxUnframedBytes = 512;

// Bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string frame_text(std::string_view bytes);

// Removes Unicode white space at both ends.
std::string_view trim_text(std::string_view text);

// ASCII-only case folding; other characters are kept.
using base::ascii_lower;
std::string ascii_upper(std::string_view text);

// The whole text as a plain decimal: optional sign, digits, at most one point, no exponent.
std::optional<double> parse_decimal(std::string_view text);

// The first decimal number at or after start: its value and the position after it.
std::optional<std::pair<double, std::size_t>> find_number(std::string_view text, std::size_t start);

// The first unit token (kg, mg, lb, oz, g, t) at or after start that no ASCII letter follows.
std::optional<std::string> find_unit_token(std::string_view text, std::size_t start);

// value in unit as grams; none when the unit (trimmed, any ASCII case) is not known.
std::optional<double> unit_to_grams(double value, std::string_view unit);

}  // namespace hub::scale
