#include "core/scale/frame.hpp"

#include <gtest/gtest.h>

namespace hub::scale {
namespace {

TEST(UnitToGrams, KnownUnitsAnyCaseWithSpaces) {
  struct Case {
    std::string_view unit;
    double grams_per_unit;
  };
  const Case cases[] = {
      {"g", 1},          {"  KG ", 1000},      {"t", 1'000'000}, {"LBS", 453.59237},
      {"lb", 453.59237}, {"oz", 28.349523125}, {"mg", 0.001},    {"\u3000kg\t", 1000},
  };
  for (const Case& c : cases) {
    const auto grams = unit_to_grams(2.0, c.unit);
    ASSERT_TRUE(grams) << c.unit;
    EXPECT_DOUBLE_EQ(*grams, 2.0 * c.grams_per_unit) << c.unit;
  }
}

TEST(UnitToGrams, UnknownUnitsAreNotConvertible) {
  for (std::string_view unit : {"pcs", "", "  ", "kgs", "k g", "ｇ"})
    EXPECT_FALSE(unit_to_grams(1.0, unit)) << unit;
}

TEST(FindNumber, FirstNumberAndItsEnd) {
  struct Case {
    std::string_view text;
    std::size_t start;
    double value;
    std::size_t end;
  };
  const Case cases[] = {
      {"ST,GS,+0012.5kg", 0, 12.5, 13},
      {"N.W. 1.250 kg", 0, 1.25, 10},
      {".5", 0, 0.5, 2},
      {"5.", 0, 5.0, 2},
      {"-0.35 kg", 0, -0.35, 5},
      {"1.2.3", 0, 1.2, 3},  // stops at the second point
      {"..5", 0, 0.5, 3},
      {"+.x 7", 0, 7, 5},  // "+." holds no digit: the scan moves on
      {"1e5", 0, 1, 1},    // no exponent
      {"1,5", 0, 1, 1},    // comma is no decimal point
      {"12 34", 3, 34, 5},
  };
  for (const Case& c : cases) {
    const auto found = find_number(c.text, c.start);
    ASSERT_TRUE(found) << c.text;
    EXPECT_DOUBLE_EQ(found->first, c.value) << c.text;
    EXPECT_EQ(found->second, c.end) << c.text;
  }
}

TEST(FindNumber, NoneWithoutDigits) {
  for (std::string_view text : {"", "kg", "+", "-.", "N.W.", ". + -"})
    EXPECT_FALSE(find_number(text, 0)) << text;
  EXPECT_FALSE(find_number("12", 2));
}

TEST(FindUnitToken, TokensEndAtNonLetters) {
  struct Case {
    std::string_view text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"12.5kg", "kg"},
      {"12.5 KG", "kg"},
      {"12.5 Lb,", "lb"},
      {"1 oz", "oz"},
      {"1 mg", "mg"},
      {"1 g", "g"},
      {"1 T", "t"},
      {"12.5kgs", std::nullopt},
      {"12.5 lbs", std::nullopt},
      {"12.5 gross", std::nullopt},
      {"12.5 公斤", std::nullopt},
      {"12.5 g秤", "g"},  // a non-ASCII character ends a token
      {"12.5 x1g", "g"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_unit_token(c.text, 0), c.token) << c.text;
}

TEST(FindUnitToken, MultiByteCharactersAreOneStep) {
  // "ｋｇ" is full width: its bytes never start an ASCII token.
  EXPECT_EQ(find_unit_token("ｋｇ", 0), std::nullopt);
  EXPECT_EQ(find_unit_token("kg 1g", 2), "g");
}

TEST(TrimText, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(trim_text(" \t\r\n12.5 kg\u00a0\u3000"), "12.5 kg");
  EXPECT_EQ(trim_text("\u2003"), "");
  EXPECT_EQ(trim_text("秤"), "秤");
}

TEST(FrameText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(frame_text("1\xff"
                       "g"),
            "1\uFFFDg");
}

}  // namespace
}  // namespace hub::scale
