#pragma once
// Values from outside placed in PostgREST filters so that they cannot change the filter.
#include <span>
#include <string>
#include <string_view>

namespace hub::cloud {

// One value double-quoted ('"' and '\' escaped with '\') and then query-encoded: inside an
// `in.` list or an `or=` tree a "," "." or ")" of the value stays part of it.
std::string quote_filter_value(std::string_view value);

// The operand of an `in.` filter: "(" items ")" with each item quoted as above. The
// separating commas and the brackets stay as they are.
std::string encode_in_list(std::span<const std::string> items);

}  // namespace hub::cloud
