/*
 * Quotes and escapes each value first and query-encodes the result whole, so the added quotes are
 * encoded too; list commas and brackets join afterwards, unencoded. No items give "()".
 */
#include "core/cloud/query_filter.hpp"

#include "core/platform/http.hpp"

namespace hub::cloud {

std::string quote_filter_value(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return platform::http::encode_query_value(quoted);
}

std::string encode_in_list(std::span<const std::string> items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += quote_filter_value(items[i]);
  }
  out += ')';
  return out;
}

}  // namespace hub::cloud
