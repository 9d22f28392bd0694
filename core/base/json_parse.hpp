#pragma once
// Strict JSON (RFC 8259) text to a Value tree that keeps every node's position and every
// object member in source order, repeated keys included, for the strict record reader.
#include <cstdint>
#include <expected>
#include <functional>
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
  // Containers opened at this many levels or deeper are checked but not built: the outermost
  // of each stands in the tree as an empty container whose `source` is its text. With 1 only
  // the outermost value and its scalars are built: enough to read an envelope.
  std::uint32_t build_depth = 0xFFFF'FFFF;
};

// How much memory a value built from JSON text may take: in all, and of that for anything but
// the bytes of its texts (its nodes, containers and string blocks), so that a text as long as
// its message may pass where as many small values may not. `grow`, when set, is asked for each
// further step (doubling from 16 KiB, never past the total) before it is used, so that what the
// value takes is also counted elsewhere; it refuses by returning false.
class JsonBudget {
 public:
  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
  explicit JsonBudget(std::uint64_t total, std::uint64_t structure = kUnlimited,
                      std::function<bool(std::uint64_t more)> grow = {})
      : total_(total), structure_(structure), grow_(std::move(grow)) {}
  // Counts `structure` bytes of nodes and `text` bytes of string contents more; false when a
  // limit or `grow` refuses.
  bool take(std::uint64_t structure, std::uint64_t text = 0);
  std::uint64_t used() const { return used_; }

 private:
  std::uint64_t total_;
  std::uint64_t structure_;
  std::function<bool(std::uint64_t)> grow_;
  std::uint64_t used_ = 0;
  std::uint64_t structure_used_ = 0;
  std::uint64_t granted_ = 0;
};

// A syntax fault. The description is a fixed text that never quotes the input (it may hold a
// token or a password). Positions are 1-based; a column counts the Unicode characters of its
// line before the fault plus one; only a line feed starts a new line. At the end of the input
// the position is just after the last character.
// Its text() is "{what} at line {L} column {C}".
using JsonParseError = ReadError;

// What parse_json_generic fails with where the value would pass its budget.
inline constexpr const char* kJsonMemoryLimit = "memory limit exceeded";

// Parses one complete JSON text. Integer tokens become Kind::Int (sign and magnitude, up to
// 2^64-1), numbers with a fraction or an exponent Kind::Float; -0 is Int, negative, magnitude 0.
// Invalid UTF-8 anywhere fails; only white space may follow the value.
std::expected<Value, JsonParseError> parse_json(std::string_view text, JsonParseOptions = {});

// A parsed value as a generic JSON value: object keys in ascending byte order, a repeated
// key's later member replacing the earlier one. Integers stay integers (-0 becomes 0) except
// those below -2^63, which nlohmann cannot hold: they become doubles.
nlohmann::json to_nlohmann(const Value& v);
// The same, a string's text moved rather than copied.
nlohmann::json to_nlohmann(Value&& v);

// Parses one complete JSON text as parse_json does (the same errors at the same positions)
// straight into the generic value that to_nlohmann would make of its tree, without the tree.
// Fails with "memory limit exceeded" where the value would pass `budget`. build_depth is
// ignored.
std::expected<nlohmann::json, JsonParseError> parse_json_generic(std::string_view text,
                                                                 JsonBudget& budget,
                                                                 JsonParseOptions = {});

// A generic JSON value as a tree without positions: object members in ascending key order,
// floats as 64-bit floats; binary and discarded values become null.
Value from_nlohmann(const nlohmann::json& v);

}  // namespace hub::base
