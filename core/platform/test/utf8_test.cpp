/*
 * Tests UTF-8 checking, repair, and cutting by prefix or by character count, using tables that
 * pair raw bytes with the expected result. The inputs centre on where a damaged sequence ends,
 * because that decides how many replacement characters appear and where a cut may fall.
 */
#include "core/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace hub::platform {
namespace {

struct Utf8Case {
  std::string input;
  bool valid;
  std::string repaired;
};

TEST(Utf8, ValidityAndRepair) {
  // U+FFFD in UTF-8. A sequence cut short gives one of these for all its bytes, as with E4 B8,
  // while bytes that cannot begin or continue a sequence give one each, as with C0 AF.
  const std::string R = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a" + R + "z"},
      {"\xC0\xAF", false, R + R},          // overlong
      {"\xED\xA0\x80", false, R + R + R},  // surrogate
      {"\xE4\xB8", false, R},              // truncated at end: one subpart
      {"\xE4\xB8x", false, R + "x"},
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired) << testing::PrintToString(c.input);
    // Repair must always end in valid text, whatever the input was.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
}

TEST(Utf8, ValidPrefixEndsAtTheFirstInvalidSequence) {
  // The second number is a byte offset, so an intact three-byte character counts as 3.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\xAD", 3},
      {"a\xE4\xB8", 1},              // truncated at the end
      {"\xE4\xB8\xAD\xC0\xAFz", 3},  // overlong
      {"ab\xFF", 2},
      {"\x80", 0},
  };
  for (const auto& [input, prefix] : cases) {
    EXPECT_EQ(valid_utf8_prefix(input), prefix) << testing::PrintToString(input);
  }
}

TEST(Utf8, FirstCharactersCountCodePoints) {
  // The count is in code points and the cut in whole characters: 2 of the three-character row
  // keeps 6 bytes. The literals are split before a and b because a hex escape would otherwise take
  // those letters as further digits.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 3, ""},
      {"abc", 0, ""},
      {"\xE7\xAB\x99\xE7\x82\xB9"
       "a",
       2, "\xE7\xAB\x99\xE7\x82\xB9"},  // 站点a
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, count, cut] : cases) {
    EXPECT_EQ(first_chars(input, count), cut) << testing::PrintToString(input) << " " << count;
  }
}

}  // namespace
}  // namespace hub::platform
