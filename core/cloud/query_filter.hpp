#pragma once
// Values from outside placed in PostgREST filters so that they cannot change the filter.
#include <span>
#include <string>
#include <string_view>

namespace hub::cloud {

// The operand of an `in.` filter: "(" items ")" with each item double-quoted ('"' and '\'
// escaped with '\') and then query-encoded, so that a "," or ")" inside an id stays part of
// it. The separating commas and the brackets stay as they are.
std::string encode_in_list(std::span<const std::string> items);

}  // namespace hub::cloud
