#pragma once
// The value list of a PostgREST "in." filter built from values that come from outside.
#include <span>
#include <string>

namespace hub::cloud {

// "(" + each value in double quotes ('"' and '\' escaped with '\'), percent-encoded, joined by
// "," + ")": a value holding commas, quotes or parentheses stays one element of the list.
std::string quoted_in_list(std::span<const std::string> values);

}  // namespace hub::cloud
