/*
 * Escapes and quotes each value before encoding it, then joins the encoded pieces with raw commas
 * and brackets, so only those separate elements. No values give "()".
 */
#include "core/cloud/quoted_in_list.hpp"

#include "core/platform/http.hpp"

namespace hub::cloud {

std::string quoted_in_list(std::span<const std::string> values) {
  std::string out = "(";
  bool first = true;
  for (const std::string& v : values) {
    std::string quoted = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    if (!first) out += ',';
    first = false;
    out += platform::http::encode_query_value(quoted);
  }
  out += ')';
  return out;
}

}  // namespace hub::cloud
