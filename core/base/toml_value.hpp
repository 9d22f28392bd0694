#pragma once
// TOML text to and from the Value tree of the record reader.
#include <expected>
#include <string>
#include <string_view>

#include "core/base/record.hpp"
#include "core/base/value.hpp"

namespace hub::base {

// Parses TOML into an Object tree carrying each key's and value's line and column; members are
// in source order. A syntax error is described by its class and position only, never by the
// text at fault ("TOML parse error: invalid string: ... at line 4 column 12").
std::expected<Value, ReadError> parse_toml(std::string_view text);

// Writes an Object tree as TOML. In every table the plain keys come first, in member order,
// then its sub-tables and arrays of tables; an empty array is a plain key (`k = []`). Strings
// are basic strings, floats the shortest text that reads back as the same double. Fails on
// what TOML cannot hold (null, an integer beyond i64, text that is not UTF-8), naming the key.
std::expected<std::string, std::string> write_toml(const Value& root);

}  // namespace hub::base
