#include "core/base/log_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/utf8.hpp"

namespace hub::log {
namespace {

TEST(LogExcerpt, KeepsShortTextAndCutsLongTextAtACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string zhong = "中";  // three bytes
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…"},
      {"ab" + zhong, 5, "ab" + zhong},
      {"ab" + zhong + "x", 5, "ab" + zhong + "…"},
      {"ab" + zhong + "x", 4, "ab…"},  // never half a character
      {"ab" + zhong + "x", 3, "ab…"},
      {"😀😀", 5, "😀…"},
      {"😀😀", 3, "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_excerpt(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
}

TEST(LogExcerpt, DefaultBoundIsAboutTwoHundredBytes) {
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "错";
  const std::string cut = log_excerpt(long_text);
  EXPECT_LE(cut.size(), kLogExcerptBytes + std::string("…").size());
  EXPECT_GE(cut.size(), kLogExcerptBytes - 3);
  EXPECT_TRUE(platform::is_valid_utf8(cut));
  EXPECT_EQ(log_excerpt(std::string(200, 'a')), std::string(200, 'a'));
}

TEST(LogEscaped, LeavesOnlyPrintableAsciiAndCutsBeforeEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html?a=1", "/index.html?a=1"},
      {"/台账", "/\\xe5\\x8f\\xb0\\xe8\\xb4\\xa6"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
      {std::string("\xff\x00", 2), "\\xff\\x00"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(log_escaped(text), want) << text;
  // The bound applies to the text itself, at a character; the cut mark stays readable.
  EXPECT_EQ(log_escaped("ab中x", 4), "ab…");
  EXPECT_EQ(log_escaped(std::string(300, 'a')), std::string(200, 'a') + "…");
}

}  // namespace
}  // namespace hub::log
