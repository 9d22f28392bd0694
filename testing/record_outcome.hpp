#pragma once
// Golden tables of record readers compare one text per case: the record written back, or the
// reader's error text.
#include <string>
#include <string_view>

#include "core/base/json_record.hpp"

namespace hub::testing {

// What `read` makes of text: write(record), or the error text with its position.
template <typename Read, typename Write>
std::string read_outcome(Read read, std::string_view text, Write write) {
  auto r = read(text);
  return r ? write(*r) : r.error().text();
}

// The same with the record written directly (base::to_json_text).
template <typename Read>
std::string read_outcome(Read read, std::string_view text) {
  return read_outcome(read, text, [](const auto& record) { return base::to_json_text(record); });
}

// One row of such a table.
struct OutcomeCase {
  std::string text;
  std::string outcome;
};

}  // namespace hub::testing
