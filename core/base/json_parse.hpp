#pragma once
// Strict JSON (RFC 8259) text to a Value tree that keeps every node's position and every
// object member in source order, repeated keys included, for the strict record reader.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/value.hpp"

namespace hub::base {

struct JsonParseOptions {
  // Opening the depth_limit-th nested array or object fails: by default values nest at most
  // 127 deep, the outermost counted. It also bounds the recursion of whoever walks the tree.
  std::uint32_t depth_limit = 128;
  // Instead of failing, a container opened at the limit is checked but not kept: it stands in
  // the tree as an empty container with `too_deep` set, so that a record reader refuses it
  // only where it reads the value and members it skips may nest deeper.
  bool mark_too_deep = false;
};

// A syntax fault. The description is a fixed text that never quotes the input (it may hold a
// token or a password). Positions are 1-based; a column counts the Unicode characters of its
// line before the fault plus one; only a line feed starts a new line. At the end of the input
// the position is just after the last character.
// Its text() is "{what} at line {L} column {C}".
using JsonParseError = ReadError;

// Parses one complete JSON text. Integer tokens become Kind::Int (sign and magnitude, up to
// 2^64-1), numbers with a fraction or an exponent Kind::Float; -0 is Int, negative, magnitude 0.
// Invalid UTF-8 anywhere fails; only white space may follow the value.
std::expected<Value, JsonParseError> parse_json(std::string_view text, JsonParseOptions = {});

// A parsed value as a generic JSON value: object keys in ascending byte order, a repeated
// key's later member replacing the earlier one. Integers stay integers (-0 becomes 0) except
// those below -2^63, which nlohmann cannot hold: they become doubles.
nlohmann::json to_nlohmann(const Value& v);

// A generic JSON value as a tree without positions: object members in ascending key order,
// floats as 64-bit floats; binary and discarded values become null.
Value from_nlohmann(const nlohmann::json& v);

}  // namespace hub::base
