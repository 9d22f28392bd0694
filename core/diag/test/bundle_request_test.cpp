#include "core/diag/bundle_request.hpp"

#include <gtest/gtest.h>

#include "core/base/json_record.hpp"

namespace hub::diag {
namespace {

TEST(DiagBundleRequestJson, DirectFormAbsentTextsLeftOut) {
  struct Case {
    DiagBundleRequest request;
    std::string json;
  };
  const Case cases[] = {
      {{"b1", 24, "请帮忙看看\n\"打印\"", "2024-05-01T08:00:00Z"},
       R"({"id":"b1","hours":24,"note":"请帮忙看看\n\"打印\"","requested_at":"2024-05-01T08:00:00Z"})"},
      {{"b2", 4294967295u, std::nullopt, "2024-05-01"},
       R"({"id":"b2","hours":4294967295,"requested_at":"2024-05-01"})"},
      {{"b3", 0, "", std::nullopt}, R"({"id":"b3","hours":0,"note":""})"},
      {{"b4", 6, std::nullopt, std::nullopt}, R"({"id":"b4","hours":6})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_json_text(c.request), c.json);
  EXPECT_EQ(base::to_json_text(std::vector<DiagBundleRequest>{cases[3].request, cases[3].request}),
            "[" + cases[3].json + "," + cases[3].json + "]");
}

}  // namespace
}  // namespace hub::diag
