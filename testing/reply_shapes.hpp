#pragma once
// Replies of the wrong shape that a cloud reader must take without throwing: JSON of another
// type, rows that are no objects, numbers past 2^64, nesting past the parser's limit, an empty
// body, and an HTML page, each served as a 200.
#include <string>
#include <vector>

#include "testing/fake_cloud.hpp"

namespace hub::testing {

struct ReplyShape {
  const char* name;
  std::string body;
  FakeHeaders headers = {};
};

inline std::vector<ReplyShape> wrong_reply_shapes() {
  return {
      {"null", "null"},
      {"[null]", "[null]"},
      {"[1]", "[1]"},
      {"[[1]]", "[[1]]"},
      {"{}", "{}"},
      {"\"x\"", "\"x\""},
      {"past 2^64", R"([{"id":18446744073709551616,"seq":18446744073709551616}])"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
      {"empty", ""},
      {"html",
       "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
  };
}

}  // namespace hub::testing
