#pragma once
// A parsed document as a tree with source positions: the common input of the strict record
// reader. The TOML and JSON front ends both produce it, so one reader (and one set of error
// texts) serves config.toml and every JSON record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub::base {

// 1-based line and column (columns count characters); 0 means unknown.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

// A fault found by a parser or a record reader: what is wrong and where (the faulty value, or
// the record that lacks a required key). `what` is a fixed text that never quotes the input.
struct ReadError {
  std::string what;
  Pos pos;
  // `what` followed by " at line L column C" (without the suffix when the position is unknown).
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, Float, String, Array, Object, DateTime };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Integers: sign and magnitude, so both the whole i64 and the whole u64 range fit.
  bool negative = false;
  bool single = false;  // Float taken from a 32-bit float: written in its shortest f32 form
  // An Array or Object nested beyond the parser's depth limit: checked, its content dropped.
  bool too_deep = false;
  Pos pos;
  std::uint64_t magnitude = 0;
  double number = 0.0;          // Float
  std::string text;             // String
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in source order; keys may repeat (JSON)
  // An Array or Object the JSON parser checked but did not build (JsonParseOptions::
  // build_depth): its text, a view into the parsed input. It has no members, and no items
  // but, when a container nested in it passes the depth limit, the first such one, too_deep.
  std::string_view source;

  static Value integer(std::int64_t v, Pos p = {});
  static Value unsigned_integer(std::uint64_t v, Pos p = {});
  static Value string(std::string v, Pos p = {});
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
};

// The name of a kind in error texts: "null", "boolean", "integer", "floating point",
// "string", "sequence", "map", "datetime".
const char* kind_name(Value::Kind kind);

}  // namespace hub::base
