#include "core/base/toml_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hub::base {
namespace {

using Kind = Value::Kind;

TEST(ParseToml, ValuesCarryPositionsAndMembersKeepFileOrder) {
  auto v = parse_toml("zeta = 1\nalpha = [true, 2.5]\n\n[mid]\nkey = \"s\"\nwhen = 1979-05-27\n");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "zeta");  // toml++ itself sorts keys
  EXPECT_EQ(v->members[1].key, "alpha");
  EXPECT_EQ(v->members[2].key, "mid");
  EXPECT_EQ(v->members[0].key_pos, (Pos{1, 1}));
  EXPECT_EQ(v->members[0].value.pos, (Pos{1, 8}));
  const Value& alpha = v->members[1].value;
  ASSERT_EQ(alpha.kind, Kind::Array);
  EXPECT_EQ(alpha.items[1].kind, Kind::Float);
  EXPECT_EQ(alpha.items[1].pos, (Pos{2, 16}));
  const Value& mid = v->members[2].value;
  EXPECT_EQ(mid.kind, Kind::Object);
  EXPECT_EQ(mid.pos, (Pos{4, 1}));
  EXPECT_EQ(mid.members[0].value.text, "s");
  EXPECT_EQ(mid.members[1].value.kind, Kind::DateTime);
  auto ints = parse_toml("min = -9223372036854775808\nmax = 9223372036854775807");
  ASSERT_TRUE(ints);
  EXPECT_TRUE(ints->members[0].value.negative);
  EXPECT_EQ(ints->members[0].value.magnitude, std::uint64_t{1} << 63);
  EXPECT_EQ(ints->members[1].value.magnitude, (std::uint64_t{1} << 63) - 1);
}

TEST(ParseToml, SyntaxErrorsGiveClassAndPositionOnly) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"x = 1\npassword = \"Zq9#unclosed\ny = 2\n",
       "TOML parse error: invalid string: line break or control character at line 2 column 25"},
      {"a = \"Zq9#eof",
       "TOML parse error: invalid string: unexpected end of file at line 1 column 13"},
      {"a = 'Zq9#literal\n",
       "TOML parse error: invalid string: line break or control character at line 1 column 17"},
      {"Zq9 = 1\nZq9 = 2\n", "TOML parse error: duplicate key at line 2 column 7"},
      {"[Zq9]\n[Zq9]\n", "TOML parse error: duplicate key at line 2 column 1"},
      {"Zq9 = \n", "TOML parse error: invalid key-value pair at line 1 column 7"},
      {"Zq9 \"x\"\n", "TOML parse error: invalid key-value pair: missing '=' at line 1 column 5"},
      {"a = 99999999999999999999\n",
       "TOML parse error: invalid integer: integer out of range at line 1 column 25"},
      {"a = \"Zq9\\q\"\n",
       "TOML parse error: invalid string: unknown escape sequence at line 1 column 10"},
      {"[Zq9\n", "TOML parse error: invalid table header at line 1 column 5"},
      {"a = [1, 2", "TOML parse error: invalid array: unexpected end of file at line 1 column 10"},
      {"a = [1,,2]\n", "TOML parse error: invalid array: misplaced comma at line 1 column 8"},
      {"a = {b = 1,}\n",
       "TOML parse error: invalid inline table: trailing comma at line 1 column 12"},
      {"a = 1979-13-01\n",
       "TOML parse error: invalid date: date or time field out of range at line 1 column 12"},
      {"a = 01\n", "TOML parse error: invalid integer: leading zero at line 1 column 7"},
      {"a = tru\n", "TOML parse error: invalid boolean at line 1 column 8"},
      {"a = \"Zq9\xff\"\n", "TOML parse error: invalid UTF-8 at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto v = parse_toml(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
    // The parser's own descriptions quote what it saw; ours never do.
    EXPECT_EQ(v.error().text().find("Zq9"), std::string::npos) << c.text;
  }
}

TEST(ParseToml, MissingQuoteInPasswordLineNeverEchoesThePassword) {
  const std::string password = "s3cr\xC3\xA9t-P@ss";
  auto v = parse_toml("[[cratescope_rtsp_secrets]]\ncamera_id = \"cam-1\"\npassword = \"" +
                      password + "\nusername = \"admin\"\n");
  ASSERT_FALSE(v);
  const std::string text = v.error().text();
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
  EXPECT_EQ(text.find("P@ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("cam-1"), std::string::npos) << text;
  EXPECT_EQ(v.error().pos.line, 3u);
  EXPECT_GT(v.error().pos.column, 0u);
}

Value parsed(std::string_view text) {
  auto v = parse_toml(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  return v ? *v : Value{};
}

TEST(WriteToml, PlainKeysFirstThenTablesInMemberOrder) {
  Value root = parsed(R"(
    [first]
    x = 1
    [[list]]
    name = "a"
    [list.sub]
    deep = true
    [[list]]
    name = "b"
  )");
  // Plain members added after the tables still come first in their table.
  Member empty{"empty", {}, {}};
  empty.value.kind = Kind::Array;
  root.members.push_back(empty);
  root.members.push_back({"inline", {}, parsed("v = [1, [2, 3], { k = 'v' }]").members[0].value});
  root.members.push_back({"odd key", {}, Value::string("q")});
  auto text = write_toml(root);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "empty = []\n"
            "inline = [1, [2, 3], { k = \"v\" }]\n"
            "\"odd key\" = \"q\"\n"
            "\n[first]\nx = 1\n"
            "\n[[list]]\nname = \"a\"\n"
            "\n[list.sub]\ndeep = true\n"
            "\n[[list]]\nname = \"b\"\n");
  // Reading the text back gives the same tree.
  auto again = write_toml(parsed(*text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(WriteToml, StringsAreEscapedBasicStringsThatReadBack) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b[0m\x7f", R"("\u001B[0m\u007F")"},
      {"打印机 \xF0\x9F\x96\xA8", "\"打印机 \xF0\x9F\x96\xA8\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    Value root;
    root.kind = Kind::Object;
    root.members.push_back({"s", {}, Value::string(c.in)});
    auto text = write_toml(root);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "s = " + c.out + "\n");
    EXPECT_EQ(parsed(*text).members.at(0).value.text, c.in);
  }
}

TEST(WriteToml, FloatsInShortestExactFormWithAPointOrExponent) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {4.0, "4.0"},
      {double{2.36f}, "2.359999895095825"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {123456.0, "123456.0"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    Value root;
    root.kind = Kind::Object;
    Value f;
    f.kind = Kind::Float;
    f.number = c.in;
    root.members.push_back({"f", {}, f});
    auto text = write_toml(root);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string("f = ") + c.out + "\n");
    const Value back = parsed(*text).members.at(0).value;
    EXPECT_EQ(back.kind, Kind::Float) << c.out;
    EXPECT_EQ(back.number, c.in) << c.out;
    EXPECT_EQ(std::signbit(back.number), std::signbit(c.in)) << c.out;
  }
}

TEST(WriteToml, RefusesWhatTomlCannotHoldNamingTheKey) {
  auto write_one = [](Value v) {
    Value table;
    table.kind = Kind::Object;
    table.members.push_back({"field", {}, std::move(v)});
    Value root;
    root.kind = Kind::Object;
    root.members.push_back({"section", {}, table});
    return write_toml(root);
  };
  Value big = Value::unsigned_integer(std::uint64_t{1} << 63);
  EXPECT_EQ(write_one(big).error(), "`section.field` is outside the TOML integer range");
  Value top = Value::unsigned_integer((std::uint64_t{1} << 63) - 1);
  EXPECT_EQ(*write_one(top), "[section]\nfield = 9223372036854775807\n");
  Value min = Value::integer(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*write_one(min), "[section]\nfield = -9223372036854775808\n");
  EXPECT_EQ(write_one(Value{}).error(), "`section.field` is null, which TOML cannot hold");
  EXPECT_EQ(write_one(Value::string("bad \xC3")).error(), "`section.field` is not valid UTF-8");
}

}  // namespace
}  // namespace hub::base
