#include <gtest/gtest.h>

#include <cstdint>

#include "core/scale/proto_and.hpp"
#include "core/scale/proto_ascii.hpp"
#include "core/scale/proto_cas.hpp"
#include "core/scale/proto_toledo.hpp"
#include "core/scale/test/reading_expect.hpp"

namespace hub::scale {
namespace {

using namespace std::literals;

ParseOutcome error(std::string_view text) { return ParseError{std::string(text)}; }

// ---- CAS ----

constexpr std::string_view kCasStable = "ST,GS,1,0,  12.345kg\r\n";

TEST(CasFramer, FixedFramesAndLineFallback) {
  ASSERT_EQ(kCasStable.size(), 22u);
  const std::string two = std::string(kCasStable) + std::string(kCasStable);
  EXPECT_EQ(find_cas_frame(two), (FoundFrame{22, std::string(kCasStable)}));
  EXPECT_EQ(find_cas_frame(kCasStable.substr(0, 21)), std::nullopt);
  // Comma at byte 7 missing: a line, CR LF removed.
  EXPECT_EQ(find_cas_frame("ST,GS,1x0,  12.345kg\r\n"), (FoundFrame{22, "ST,GS,1x0,  12.345kg"}));
  EXPECT_EQ(find_cas_frame("ST,NT,+12.5 kg\r\nST"), (FoundFrame{16, "ST,NT,+12.5 kg"}));
}

TEST(CasParser, FixedForm) {
  expect_reading(parse_cas_frame(kCasStable, std::nullopt), 12345, "kg", true, "ST");
  expect_reading(parse_cas_frame("US,GS,1,0,  12.345kg\r\n", "g"), 12345, "kg", false, "US");
  expect_reading(parse_cas_frame("ST,GS,1,0,  -0.500LB\r\n", std::nullopt), -226.796185, "lb", true,
                 "negative");
  EXPECT_EQ(parse_cas_frame("OL,GS,1,0,  12.345kg\r\n", std::nullopt), ParseOutcome{Overload{}});
  EXPECT_EQ(parse_cas_frame("XX,GS,1,0,  12.345kg\r\n", std::nullopt),
            error("CAS 状态头无法识别：XX"));
  EXPECT_EQ(parse_cas_frame("ST,GS,1,0,  12,345kg\r\n", std::nullopt),
            error("CAS 数据字段不是数字：12,345"));
  EXPECT_EQ(parse_cas_frame("ST,GS,1,0,  12.345pc\r\n", std::nullopt),
            error("CAS 单位无法换算：pc"));
}

TEST(CasParser, LineForm) {
  expect_reading(parse_cas_frame("ST,NT,+12.5 kg", std::nullopt), 12500, "kg", true, "ST");
  expect_reading(parse_cas_frame(" US,GS,0.5 LB ", std::nullopt), 226.796185, "lb", false, "US");
  // The comma at byte 7 was missing, so the framer handed over a line: the data after the second
  // comma starts with 1 and the rest is no unit.
  EXPECT_EQ(parse_cas_frame("ST,GS,1x0,  12.345kg", std::nullopt),
            error("CAS 单位无法换算：x0,  12.345kg"));
  EXPECT_EQ(parse_cas_frame("OL,GS,", std::nullopt), ParseOutcome{Overload{}});
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"ST,12.5kg", "CAS 帧字段不全：ST,12.5kg"},  {"", "CAS 帧字段不全："},
      {"XX,GS,1kg", "CAS 状态头无法识别：XX"},     {"STX,GS,1kg", "CAS 状态头无法识别：STX"},
      {"ST,GS,kg", "CAS 数据没有数字：kg"},        {"ST,GS,12.5", "CAS 单位无法换算："},
      {"ST,GS,12.5 kgs", "CAS 单位无法换算：kgs"},
  };
  for (const auto& [line, text] : errors)
    EXPECT_EQ(parse_cas_frame(line, std::nullopt), error(text)) << line;
}

// ---- Mettler Toledo ----

std::uint8_t toledo_checksum(std::string_view frame17) {
  unsigned sum = 0;
  for (char c : frame17) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>((0x100 - sum % 0x100) & 0x7F);
}

// STX, status A/B/C, six weight characters, six tare characters, CR, and the checksum.
std::string toledo(std::uint8_t a, std::uint8_t b, std::string_view weight, bool checksum = true) {
  std::string frame = "\x02";
  frame += static_cast<char>(a);
  frame += static_cast<char>(b);
  frame += ' ';
  frame += weight;
  frame += "000000\r";
  if (checksum) frame += static_cast<char>(toledo_checksum(frame));
  return frame;
}

TEST(ToledoParser, StatusWordsAndDecimalPoint) {
  struct Case {
    std::uint8_t a, b;
    std::string_view weight;
    double grams;
    std::string_view unit;
    bool stable;
  };
  const Case cases[] = {
      {0x23, 0x30, "012345", 1234500, "kg", true},
      {0x23, 0x38, "012345", 1234500, "kg", false},
      {0x23, 0x32, "012345", -1234500, "kg", true},
      {0x23, 0x20, "012345", 1234.5 * 453.59237, "lb", true},
      {0x20, 0x30, "    12", 1200000, "kg", true},  // dp 0 multiplies by 100
      {0x22, 0x30, "-   12", -12000, "kg", true},
      {0x27, 0x30, "123456", 1234.56, "kg", true},  // dp 7: 123456 × 0.00001 kg
  };
  for (const Case& c : cases) {
    for (bool checksum : {true, false}) {
      expect_reading(parse_toledo_frame(toledo(c.a, c.b, c.weight, checksum), std::nullopt),
                     c.grams, c.unit, c.stable, c.weight);
    }
  }
  EXPECT_EQ(parse_toledo_frame(toledo(0x23, 0x34, "xxxxxx"), std::nullopt),
            ParseOutcome{Overload{}});
}

TEST(ToledoParser, ChecksumUsesLowSevenBits) {
  std::string frame = toledo(0x23, 0x30, "012345");
  frame[17] = static_cast<char>(frame[17] ^ 0x80);
  expect_reading(parse_toledo_frame(frame, std::nullopt), 1234500, "kg", true, "bit 7");
  frame[17] = static_cast<char>(frame[17] ^ 0x01);
  EXPECT_EQ(parse_toledo_frame(frame, std::nullopt), error("Toledo 校验字节不符"));
}

TEST(ToledoParser, Errors) {
  EXPECT_EQ(parse_toledo_frame(toledo(0x23, 0x30, "012345").substr(0, 16), std::nullopt),
            error("不是 Toledo 帧"));
  EXPECT_EQ(parse_toledo_frame("x" + toledo(0x23, 0x30, "012345").substr(1), std::nullopt),
            error("不是 Toledo 帧"));
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"01 2x5", "重量字段不是数字：012x5"},
      {"      ", "重量字段不是数字："},
      {"12-345", "重量字段不是数字：12-345"},
      {"+     ", "重量字段不是数字：+"},
  };
  for (const auto& [weight, text] : errors)
    EXPECT_EQ(parse_toledo_frame(toledo(0x23, 0x30, weight), std::nullopt), error(text)) << weight;
}

TEST(ToledoFramer, ResynchronisesAndFindsChecksum) {
  const std::string frame = toledo(0x23, 0x30, "012345");
  const std::string bare = frame.substr(0, 17);
  EXPECT_EQ(find_toledo_frame(""), std::nullopt);
  EXPECT_EQ(find_toledo_frame(frame.substr(0, 16)), std::nullopt);
  EXPECT_EQ(find_toledo_frame(bare), (FoundFrame{17, bare}));
  EXPECT_EQ(find_toledo_frame(frame + frame), (FoundFrame{18, frame}));
  EXPECT_EQ(find_toledo_frame(bare + frame), (FoundFrame{17, bare}));  // next STX follows
  // Garbage before the STX goes one byte per call.
  std::string buffer = "ab" + frame;
  EXPECT_EQ(find_toledo_frame(buffer), (FoundFrame{1, ""}));
  buffer.erase(0, 1);
  EXPECT_EQ(find_toledo_frame(buffer), (FoundFrame{1, ""}));
  buffer.erase(0, 1);
  EXPECT_EQ(find_toledo_frame(buffer), (FoundFrame{18, frame}));
  // An STX whose byte 16 is not CR is not a frame start.
  std::string broken = frame;
  broken[16] = 'x';
  EXPECT_EQ(find_toledo_frame(broken), (FoundFrame{1, ""}));
}

// ---- A&D ----

TEST(AndParser, Readings) {
  expect_reading(parse_and_frame("ST,+00012.34  g", std::nullopt), 12.34, "g", true, "ST");
  expect_reading(parse_and_frame("US,-00012.34  g", std::nullopt), -12.34, "g", false, "US");
  expect_reading(parse_and_frame("ST, 0001.234 KG and more", "g"), 1234, "kg", true, "tail");
  EXPECT_EQ(parse_and_frame("QT,+00000012 PC", std::nullopt), ParseOutcome{Ignored{}});
  EXPECT_EQ(parse_and_frame("OL,+9999999E kg", std::nullopt), ParseOutcome{Overload{}});
}

TEST(AndParser, Errors) {
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"ST,+00012.34 g", "A&D 帧长度不足（14 字节）"},
      {"", "A&D 帧长度不足（0 字节）"},
      {"XX,+00012.34  g", "A&D 帧头无法识别：XX"},
      {"ST;+00012.34  g", "A&D 帧缺少逗号分隔"},
      {"ST,*00012.34  g", "A&D 符号位异常：*"},
      {"ST,\xe9"
       "00012.34  g",
       "A&D 符号位异常：é"},
      {"ST,+000x2.34  g", "A&D 数据不是数字：000x2.34"},
      {"ST,+         pc", "A&D 数据不是数字："},
      {"ST,+00012.34 pc", "A&D 单位无法换算：pc"},
      {"ST,+00012.34   ", "A&D 单位无法换算："},
  };
  for (const auto& [line, text] : errors)
    EXPECT_EQ(parse_and_frame(line, std::nullopt), error(text)) << line;
}

TEST(AndStream, LinesThroughTheLineFramer) {
  std::string buffer = "ST,+00012.34  g\r\nUS,-00001.00 kg\r\nST,+000";
  std::vector<ParseOutcome> outcomes;
  while (auto found = find_line_frame(buffer)) {
    outcomes.push_back(parse_and_frame(found->frame, std::nullopt));
    buffer.erase(0, found->consumed);
  }
  ASSERT_EQ(outcomes.size(), 2u);
  expect_reading(outcomes[0], 12.34, "g", true, "first");
  expect_reading(outcomes[1], -1000, "kg", false, "second");
  EXPECT_EQ(buffer, "ST,+000");
}

}  // namespace
}  // namespace hub::scale
