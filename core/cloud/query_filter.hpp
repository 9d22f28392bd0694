#pragma once
// Values from outside placed in PostgREST filters so that they cannot change the filter.
#include <string>
#include <string_view>
#include <vector>

namespace hub::cloud {

// The operand of an `in.` filter: "(" items ")" with each item double-quoted ('"' and '\'
// escaped with '\') and then query-encoded, so that a "," or ")" inside an id stays part of
// it. The separating commas and the brackets stay as they are.
std::string encode_in_list(const std::vector<std::string>& items);

}  // namespace hub::cloud
