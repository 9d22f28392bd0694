#include "core/cloud/query_filter.hpp"

#include "core/platform/http.hpp"

namespace hub::cloud {

std::string encode_in_list(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    std::string quoted = "\"";
    for (const char c : items[i]) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    out += platform::http::encode_query_value(quoted);
  }
  out += ')';
  return out;
}

}  // namespace hub::cloud
