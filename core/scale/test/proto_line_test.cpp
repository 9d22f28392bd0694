#include <gtest/gtest.h>

#include "core/scale/proto_ascii.hpp"
#include "core/scale/proto_nci.hpp"
#include "core/scale/test/reading_expect.hpp"

namespace hub::scale {
namespace {

using namespace std::literals;

TEST(LineFramer, CutsLinesAndTrailingCarriageReturns) {
  struct Case {
    std::string_view buffer;
    std::size_t consumed;
    std::string_view frame;
  };
  const Case cases[] = {
      {"12.5 kg\r\n", 9, "12.5 kg"}, {"\r\n", 2, ""}, {"1 kg\r\r\n", 7, "1 kg"},
      {"1 kg\n2 kg\n", 5, "1 kg"},  // the second line stays for the next call
      {"a\rb\n", 4, "a\rb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_line_frame(c.buffer), (FoundFrame{c.consumed, std::string(c.frame)}))
        << c.buffer;
  }
}

TEST(LineFramer, WaitsUntilMoreThan512BytesThenHandsAllOver) {
  EXPECT_EQ(find_line_frame(""), std::nullopt);
  EXPECT_EQ(find_line_frame("12.5 kg\r"), std::nullopt);
  const std::string cr_only = [] {
    std::string s;
    while (s.size() <= 512) s += "ST,12.5kg\r";
    return s;
  }();
  EXPECT_EQ(find_line_frame(std::string_view(cr_only).substr(0, 512)), std::nullopt);
  const auto found = find_line_frame(cr_only);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->consumed, cr_only.size());
  EXPECT_EQ(found->frame, cr_only);
  expect_reading(parse_ascii_frame(found->frame, std::nullopt), 12500, "kg", true, "cr only");
}

TEST(AsciiParser, Readings) {
  struct Case {
    std::string_view line;
    std::optional<std::string> hint;
    double grams;
    std::string_view unit;
    bool stable;
  };
  const Case cases[] = {
      {"ST,GS,+0012.50kg", std::nullopt, 12500, "kg", true},
      {"US,GS,+0012.50kg", std::nullopt, 12500, "kg", false},
      {"st,gs,1g", std::nullopt, 1, "g", true},
      {"OL5", std::nullopt, 5000, "kg", false},
      {"12.5", std::nullopt, 12500, "kg", false},
      {"12.5", "lbs", 5669.904625, "lbs", false},
      {"12.5", "G", 12.5, "G", false},  // the configured unit keeps its case
      {"12.5 公斤", std::nullopt, 12500, "kg", false},
      {"N.W. 1.250 kg", std::nullopt, 1250, "kg", false},
      {"  -0.35 kg  ", std::nullopt, -350, "kg", false},
      {"12.5 lb", "g", 5669.904625, "lb", false},  // a token beats the hint
  };
  for (const Case& c : cases) {
    expect_reading(parse_ascii_frame(c.line, c.hint), c.grams, c.unit, c.stable, c.line);
  }
}

TEST(AsciiParser, OverloadIgnoredAndErrors) {
  EXPECT_EQ(parse_ascii_frame("OL", std::nullopt), ParseOutcome{Overload{}});
  EXPECT_EQ(parse_ascii_frame("OL,GS", std::nullopt), ParseOutcome{Overload{}});
  EXPECT_EQ(parse_ascii_frame("ol", std::nullopt), ParseOutcome{Overload{}});
  EXPECT_EQ(parse_ascii_frame("   ", std::nullopt), ParseOutcome{Ignored{}});
  EXPECT_EQ(parse_ascii_frame("", std::nullopt), ParseOutcome{Ignored{}});
  EXPECT_EQ(parse_ascii_frame(" ST,GS,kg ", std::nullopt),
            ParseOutcome{ParseError{"行内没有数字：ST,GS,kg"}});
  EXPECT_EQ(parse_ascii_frame("12.5", "pcs"), ParseOutcome{ParseError{"固定单位无法换算：pcs"}});
}

TEST(EtxFramer, CutsAtEtxAndDropsLongRuns) {
  EXPECT_EQ(find_etx_frame(""), std::nullopt);
  EXPECT_EQ(find_etx_frame("1.25lb\r00\r"), std::nullopt);
  EXPECT_EQ(find_etx_frame("1.25lb\r00\r\x03"
                           "1.3"),
            (FoundFrame{11, "1.25lb\r00\r"}));
  EXPECT_EQ(find_etx_frame("\x03"), (FoundFrame{1, ""}));
  const std::string junk(600, 'x');
  EXPECT_EQ(find_etx_frame(junk), (FoundFrame{600, ""}));
  EXPECT_EQ(find_etx_frame(std::string(512, 'x')), std::nullopt);
}

TEST(NciParser, Readings) {
  struct Case {
    std::string_view frame;
    double grams;
    std::string_view unit;
    bool stable;
  };
  const Case cases[] = {
      {"\n   1.25lb\r\n00\r", 566.9904625, "lb", true},
      {"1.25 LB\r\n00\r", 566.9904625, "lb", true},
      {"0.500kg\r\n\x04"
       "00\r",
       500, "kg", false},  // three-byte status, motion bit set in its first byte
      {"0.500kg\r\nS00\r", 500, "kg", true},
      {"-12 g", -12, "g", true},  // no status part
      {"3oz\r\n\x04\x00\x00\r"sv, 85.048569375, "oz", false},
  };
  for (const Case& c : cases) {
    expect_reading(parse_nci_frame(c.frame, "kg"), c.grams, c.unit, c.stable, c.frame);
  }
}

TEST(NciParser, Errors) {
  struct Case {
    std::string_view frame;
    std::string_view error;
  };
  const Case cases[] = {
      {"?", "秤回了无法识别的命令响应"},
      {"\n?\r\n00\r", "秤回了无法识别的命令响应"},
      {"1.25 lbs\r\n00\r", "NCI 单位无法识别：lbs"},
      {"1.25\r\n00\r", "NCI 单位无法识别："},
      {"1.25 t\r\n00\r", "NCI 单位无法识别：t"},
      {"kg\r\n00\r", "NCI 重量行没有数字：kg"},
      {"", "NCI 重量行没有数字："},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_nci_frame(c.frame, std::nullopt),
              ParseOutcome{ParseError{std::string(c.error)}})
        << c.frame;
  }
}

}  // namespace
}  // namespace hub::scale
