#include "core/base/json_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hub::base {
namespace {

using nlohmann::json;

struct MemberCase {
  const char* what;
  json member;
  std::optional<std::string> expected;
};

TEST(JsonNonblankString, MemberValues) {
  const MemberCase cases[] = {
      {"plain", "A1", "A1"},
      {"surrounding blanks kept", " A1 ", " A1 "},
      {"inner blanks", "a b", "a b"},
      {"empty", "", std::nullopt},
      {"ascii white space", " \t\n\v\f\r ", std::nullopt},
      {"no-break spaces", "\xC2\xA0\xC2\xA0", std::nullopt},
      {"ideographic space", "\xE3\x80\x80", std::nullopt},
      {"next line", "\xC2\x85", std::nullopt},
      {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", std::nullopt},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", std::nullopt},
      {"narrow nbsp, math space", "\xE2\x80\xAF\xE2\x81\x9F", std::nullopt},
      {"zero-width space kept", "\xE2\x80\x8B", "\xE2\x80\x8B"},
      {"byte order mark kept", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
      {"word joiner kept", " \xE2\x81\xA0 ", " \xE2\x81\xA0 "},
      {"text inside wide blanks", "\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80",
       "\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80"},
      {"nul is not white space", std::string("\0", 1), std::string("\0", 1)},
      {"number", 42, std::nullopt},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"array", json::array({"A1"}), std::nullopt},
      {"object", json::object({{"id", "A1"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const json row = {{"id", c.member}, {"other", "x"}};
    EXPECT_EQ(json_nonblank_string(row, "id"), c.expected) << c.what;
  }
}

TEST(JsonNonblankString, InvalidUtf8IsNotWhiteSpace) {
  // A lone lead byte of U+3000 and a bare continuation byte: not blank, returned as stored.
  for (const std::string bad : {"\xE3\x80", " \x80 ", "\xC2"}) {
    const json row = {{"id", bad}};
    EXPECT_EQ(json_nonblank_string(row, "id"), bad) << ::testing::PrintToString(bad);
  }
}

TEST(JsonNonblankString, NamesAndNonObjects) {
  const json row = {{"id", "A1"}, {"check_kind", "  "}};
  EXPECT_EQ(json_nonblank_string(row, "ID"), std::nullopt);
  EXPECT_EQ(json_nonblank_string(row, "station_id"), std::nullopt);
  EXPECT_EQ(json_nonblank_string(row, "check_kind"), std::nullopt);
  EXPECT_EQ(json_nonblank_string(row, ""), std::nullopt);
  EXPECT_EQ(json_nonblank_string(json{{"", "v"}}, ""), "v");
  for (const json& not_object : {json::array({"id", "A1"}), json("A1"), json(nullptr), json(7)}) {
    EXPECT_EQ(json_nonblank_string(not_object, "id"), std::nullopt) << not_object.dump();
  }
}

TEST(IsBlankText, EveryWhiteSpaceCodePoint) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  };
  std::string all;
  for (char32_t c : white) {
    EXPECT_TRUE(is_blank_text(utf8(c))) << std::hex << static_cast<unsigned>(c);
    all += utf8(c);
  }
  EXPECT_TRUE(is_blank_text(all));
  EXPECT_TRUE(is_blank_text(""));
  // Neighbours of the set are not white space.
  for (char32_t c :
       {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x1FFF,
        0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(is_blank_text(utf8(c))) << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(is_blank_text(all + utf8(c) + all)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace hub::base
