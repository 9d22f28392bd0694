/*
 * Runs the HTML check and the brand script on short literals, comparing whole fault messages so
 * that the line number and the lower-cased handler name are pinned too.
 */
#include "app/context/asset_lint.hpp"

#include <gtest/gtest.h>

namespace hub::context {
namespace {

TEST(AssetLint, RefusesWhatThePolicyWouldBlock) {
  struct Case {
    const char* html;
    const char* fault;  // empty: clean
  } cases[] = {
      {R"(<script src="app.js"></script>)", ""},
      {R"(<img src="x.png" alt="on=1" data-onload="y">)", ""},
      {"<!-- <script>alert(1)</script> -->", ""},
      {R"(<p style="color:red">ok</p>)", ""},  // inline style attributes are allowed
      {"<p>\n<script>alert(1)</script>", "line 2: inline <script> element"},
      {"<STYLE>p{}</STYLE>", "line 1: inline <style> element"},
      {R"(<img src="brand.png" onerror="this.hidden=true">)",
       "line 1: inline event handler onerror"},
      {"<body\nONLOAD = 'go()'>", "line 1: inline event handler onload"},
  };
  for (const auto& c : cases) {
    const auto fault = lint_page_html(c.html);
    // A page that passes returns no value, which value_or turns into the empty string used in the
    // table.
    EXPECT_EQ(fault.value_or(""), c.fault) << c.html;
  }
}

// The second record lacks only accentDark, which shows that one missing field is enough to refuse
// it.
TEST(AssetLint, BrandScriptNeedsEveryField) {
  EXPECT_TRUE(brand_script(R"({"id":"k","name":"K","short":"S","accent":"#1","accentDark":"#2"})"));
  EXPECT_FALSE(brand_script(R"({"id":"k","name":"K","short":"S","accent":"#1"})"));
  EXPECT_FALSE(brand_script("not json"));
}

}  // namespace
}  // namespace hub::context
