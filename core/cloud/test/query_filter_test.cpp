/*
 * Checks the operand that encode_in_list builds for an "in" filter, first as exact text and then
 * by its effect. The second test sends it through the fake tables' own parsing, so quoting and
 * percent-encoding must both survive being read back.
 */
#include "core/cloud/query_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_rest_tables.hpp"

namespace hub::cloud {
namespace {

using nlohmann::json;

TEST(InListOperand, QuotesEscapesAndEncodesEveryValue) {
  struct Case {
    std::vector<std::string> values;
    const char* want;
  };
  // Commas between values stay bare, while a comma inside a value becomes %2C. A quote or
  // backslash first gets a backslash and is then encoded, so a quote ends as %5C%22.
  const std::vector<Case> cases = {
      {{}, "()"},
      {{"cam-1"}, "(%22cam-1%22)"},
      {{"a", "b"}, "(%22a%22,%22b%22)"},
      {{"a,b"}, "(%22a%2Cb%22)"},
      {{R"(x"y\z)"}, "(%22x%5C%22y%5C%5Cz%22)"},
      {{"a&id=neq.0"}, "(%22a%26id%3Dneq.0%22)"},
      {{""}, "(%22%22)"},
      {{"a,b)", "x\"y\\z&o=1"}, "(%22a%2Cb%29%22,%22x%5C%22y%5C%5Cz%26o%3D1%22)"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_in_list(c.values), c.want);
}

// A crafted id is one element when the list is read back as PostgREST reads it.
TEST(InListOperand, ACraftedIdMatchesOnlyItself) {
  testing::FakeRestTables tables;
  tables.put("vision_cameras", json::parse(R"([{"id":"a"},{"id":"b"},{"id":"c"},
    {"id":"a\",\"b"},{"id":"x\\\"),id.neq.("}])"));
  // Patches by id list and returns the ids of the rows that matched.
  auto patched = [&](std::vector<std::string> ids) {
    const std::string target = "/rest/v1/vision_cameras?id=in." + encode_in_list(ids);
    const testing::FakeReply r =
        tables.handle("PATCH", "vision_cameras", testing::query_params(target),
                      "return=representation", R"({"flag":true})");
    std::vector<std::string> out;
    for (const json& row : json::parse(r.body)) out.push_back(row["id"]);
    return out;
  };
  EXPECT_EQ(patched({"a\",\"b"}), std::vector<std::string>{"a\",\"b"});
  EXPECT_EQ(patched({"x\\\"),id.neq.("}), std::vector<std::string>{"x\\\"),id.neq.("});
  EXPECT_EQ(patched({"a", "c"}), (std::vector<std::string>{"a", "c"}));
  // Rows "a" and "b" both exist, yet "a,b" is one value and matches neither.
  EXPECT_TRUE(patched({"a,b"}).empty());
}

}  // namespace
}  // namespace hub::cloud
