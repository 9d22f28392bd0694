// Status lines of the texts that report a refused request.
#include "core/platform/http_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hub::platform::http {
namespace {

TEST(HttpStatus, CodeWithItsReasonPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {201, "201 Created"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {406, "406 Not Acceptable"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {416, "416 Range Not Satisfiable"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace hub::platform::http
