#include "core/base/json_parse.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace hub::base {
namespace {

std::string at(Pos p) { return fmt::format("@{}:{}", p.line, p.column); }

// The tree with every node's kind, content and position, for compact expectations.
std::string describe(const Value& v) {
  std::string s;
  switch (v.kind) {
    case Value::Kind::Null:
      s = "null";
      break;
    case Value::Kind::Bool:
      s = v.boolean ? "true" : "false";
      break;
    case Value::Kind::Int:
      s = fmt::format("{}{}", v.negative ? '-' : '+', v.magnitude);
      break;
    case Value::Kind::Float:
      s = fmt::format("f{}", v.number);
      break;
    case Value::Kind::String:
      s = "'" + v.text + "'";
      break;
    case Value::Kind::DateTime:
      s = "datetime";
      break;
    case Value::Kind::Array:
      s = "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        s += (k ? "," : "") + describe(v.items[k]);
      }
      s += "]";
      break;
    case Value::Kind::Object:
      s = "{";
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        const Member& m = v.members[k];
        s += (k ? "," : "") + m.key + at(m.key_pos) + "=" + describe(m.value);
      }
      s += "}";
      break;
  }
  return s + at(v.pos);
}

struct OkCase {
  std::string input, tree;
};

TEST(ParseJson, TreesWithPositions) {
  const OkCase cases[] = {
      {"null", "null@1:1"},
      {" \t\r\n true \n", "true@2:2"},
      {"false", "false@1:1"},
      {"[]", "[]@1:1"},
      {"{}", "{}@1:1"},
      {"[ ]", "[]@1:1"},
      {"{ \n }", "{}@1:1"},
      {"[1,[2,[]],{}]", "[+1@1:2,[+2@1:5,[]@1:7]@1:4,{}@1:11]@1:1"},
      {"{\"a\":[1, -2.5e1],\n \"b\" : {\"c\":null}}",
       "{a@1:2=[+1@1:7,f-25@1:10]@1:6,b@2:2={c@2:9=null@2:13}@2:8}@1:1"},
      // Repeated keys stay, in source order, for the record reader to judge.
      {"{\"k\":1,\"k\":2,\"j\":3}", "{k@1:2=+1@1:6,k@1:8=+2@1:12,j@1:14=+3@1:18}@1:1"},
      // Columns count characters, not bytes.
      {"[\"\xE4\xB8\xAD\xE6\x96\x87\", 1, \"\xF0\x9F\x98\x80\", 2]",
       "['\xE4\xB8\xAD\xE6\x96\x87'@1:2,+1@1:8,'\xF0\x9F\x98\x80'@1:11,+2@1:16]@1:1"},
      {"\r\n  [\r\n1]", "[+1@3:1]@2:3"},
      {"\"\"", "''@1:1"},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\tz\"", "'a\"\\/\b\f\n\r\tz'@1:1"},
      {"\"\\u0041\\u00e9\\u4E2D\"", "'A\xC3\xA9\xE4\xB8\xAD'@1:1"},
      {"\"\\ud83d\\ude00\"", "'\xF0\x9F\x98\x80'@1:1"},
      {"\"\\uDBFF\\uDFFF\"", "'\xF4\x8F\xBF\xBF'@1:1"},
      {"\"\x7F\"", "'\x7F'@1:1"},
      {"\"\xEF\xBF\xBD\"", "'\xEF\xBF\xBD'@1:1"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_TRUE(v.has_value()) << testing::PrintToString(c.input) << ": " << v.error().text();
    EXPECT_EQ(describe(*v), c.tree) << testing::PrintToString(c.input);
  }
}

TEST(ParseJson, EscapedNulStaysInTheText) {
  auto v = parse_json("\"a\\u0000b\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text, std::string("a\0b", 3));
}

struct NumberCase {
  std::string input;
  Value::Kind kind;
  bool negative;
  std::uint64_t magnitude;
  double number;
};

TEST(ParseJson, NumberForms) {
  constexpr auto I = Value::Kind::Int;
  constexpr auto F = Value::Kind::Float;
  const NumberCase cases[] = {
      {"0", I, false, 0, 0},
      {"-0", I, true, 0, 0},
      {"-1", I, true, 1, 0},
      {"18446744073709551615", I, false, 18446744073709551615u, 0},
      {"-18446744073709551615", I, true, 18446744073709551615u, 0},
      {"9223372036854775808", I, false, 9223372036854775808u, 0},
      {"1.0", F, false, 0, 1.0},
      {"-0.0", F, false, 0, -0.0},
      {"1e2", F, false, 0, 100.0},
      {"1E+2", F, false, 0, 100.0},
      {"25e-1", F, false, 0, 2.5},
      {"0.1", F, false, 0, 0.1},
      {"2.299999952316284", F, false, 0, static_cast<double>(2.3f)},
      {"1.7976931348623157e308", F, false, 0, std::numeric_limits<double>::max()},
      {"5e-324", F, false, 0, std::numeric_limits<double>::denorm_min()},
      // Underflow reads as zero; only overflow is out of range.
      {"1e-400", F, false, 0, 0.0},
      {"-1e-400", F, false, 0, -0.0},
      {"0.0000e99999999999999999999", F, false, 0, 0.0},
      {"123456789012345678901234567890e-400", F, false, 0, 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error().text();
    EXPECT_EQ(v->kind, c.kind) << c.input;
    if (c.kind == I) {
      EXPECT_EQ(v->negative, c.negative) << c.input;
      EXPECT_EQ(v->magnitude, c.magnitude) << c.input;
    } else {
      EXPECT_EQ(v->number, c.number) << c.input;
      EXPECT_EQ(std::signbit(v->number), std::signbit(c.number)) << c.input;
    }
  }
}

struct ErrorCase {
  std::string input, description;
  std::uint32_t line, column;
};

TEST(ParseJson, Errors) {
  const std::string eof_value = "EOF while parsing a value";
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const ErrorCase cases[] = {
      {"", eof_value, 1, 1},
      {"  \n ", eof_value, 2, 2},
      {"[", "EOF while parsing a list", 1, 2},
      {"[1", "EOF while parsing a list", 1, 3},
      {"[1,", eof_value, 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1}", "expected `,` or `]`", 1, 3},
      {"[,1]", "expected value", 1, 2},
      {"{", "EOF while parsing an object", 1, 2},
      {"{\"a\"", "EOF while parsing an object", 1, 5},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":", eof_value, 1, 6},
      {"{\"a\":}", "expected value", 1, 6},
      {"{\"a\":1", "EOF while parsing an object", 1, 7},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":1]", "expected `,` or `}`", 1, 7},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1,", "EOF while parsing an object", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\":1, b:2}", "key must be a string", 1, 9},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"tru", eof_value, 1, 4},
      {"trux", "expected ident", 1, 4},
      {"nul", eof_value, 1, 4},
      {"True", "expected value", 1, 1},
      {"undefined", "expected value", 1, 1},
      {"'a'", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // no byte order mark
      {"\"abc", "EOF while parsing a string", 1, 5},
      {"\"a\\", "EOF while parsing a string", 1, 4},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"a\\U0041\"", "invalid escape", 1, 4},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\u12", "EOF while parsing a string", 1, 6},
      {"\"a\tb\"", control, 1, 3},
      {"\"a\nb\"", control, 1, 3},
      {"\"\x1F\"", control, 1, 2},
      {"\"\\uDC00\"", "lone trailing surrogate in hex escape", 1, 2},
      {"\"x\\uD800\"", "lone leading surrogate in hex escape", 1, 3},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape", 1, 2},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 2},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 2},
      {"\"\\uD800\\n\"", "lone leading surrogate in hex escape", 1, 2},
      {"\"\\uD800", "EOF while parsing a string", 1, 8},
      {"\"\\uD800\\", "EOF while parsing a string", 1, 9},
      {"\"\\uD800\\uDC", "EOF while parsing a string", 1, 12},
      {"\"\xFF\"", "invalid unicode code point", 1, 2},
      {"\"ab\xE4\xB8\"", "invalid unicode code point", 1, 4},
      {"\"\xE4\xB8\xAD\xC0\xAF\"", "invalid unicode code point", 1, 3},  // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 2},          // encoded surrogate
      {"[\"\xE4\xB8\xAD\xE6\x96\x87\", x]", "expected value", 1, 8},
      {"\xE4\xB8\xAD", "expected value", 1, 1},
      {"{} {}", "trailing characters", 1, 4},
      {"1 x", "trailing characters", 1, 3},
      {"\"a\"\"b\"", "trailing characters", 1, 4},
      {"[1]\n\n  ,", "trailing characters", 3, 3},
      {std::string("{}\0", 3), "trailing characters", 1, 3},
      // Numbers: strict RFC 8259 grammar.
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"00.5", "invalid number", 1, 2},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1.", eof_value, 1, 3},
      {"[1.]", "invalid number", 1, 4},
      {"1.e5", "invalid number", 1, 3},
      {"1e", eof_value, 1, 3},
      {"1e+", eof_value, 1, 4},
      {"[1e+]", "invalid number", 1, 5},
      {"[1ex]", "invalid number", 1, 4},
      {"-", eof_value, 1, 2},
      {"--1", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"-Infinity", "invalid number", 1, 2},
      {"NaN", "expected value", 1, 1},
      {"0x10", "trailing characters", 1, 2},
      {"1.5.2", "trailing characters", 1, 4},
      {"18446744073709551616", "number out of range", 1, 1},
      {"[-18446744073709551616]", "number out of range", 1, 2},
      {"99999999999999999999999", "number out of range", 1, 1},
      {"1e400", "number out of range", 1, 1},
      {"[0, -1e400]", "number out of range", 1, 5},
      {"0.00001e314", "number out of range", 1, 1},
      {"1797693134862315900000e287", "number out of range", 1, 1},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_FALSE(v.has_value()) << testing::PrintToString(c.input);
    EXPECT_EQ(v.error().what, c.description) << testing::PrintToString(c.input);
    EXPECT_EQ(v.error().pos, (Pos{c.line, c.column}))
        << testing::PrintToString(c.input) << " at " << v.error().pos.line << ":"
        << v.error().pos.column;
  }
}

TEST(ParseJson, ErrorText) {
  auto v = parse_json("{\n  \"a\": 1,\n  \"b\" 2\n}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "expected `:` at line 3 column 7");
}

// Inputs may hold a token or a password: no error text may repeat any of it.
TEST(ParseJson, ErrorsNeverQuoteTheInput) {
  const std::string m = "S3cr3tXYZ";
  const std::string inputs[] = {
      m,
      "[" + m + "]",
      "{\"k\":" + m + "}",
      "{" + m + ":1}",
      "{\"" + m + "\" 1}",
      "{\"" + m + "\":1 \"x\":2}",
      "{\"token\":\"" + m + "\" \"x\":1}",
      "\"" + m,
      "\"" + m + "\\q\"",
      "\"" + m + "\x01\"",
      "\"" + m + "\xFF\"",
      "\"\\u" + m + "\"",
      "\"\\uD800" + m + "\"",
      "1 " + m,
      "\"ok\"" + m,
      "-" + m,
      "t" + m,
      "123" + m,
      "1." + m,
      "1e" + m,
      "18446744073709551616" + m,
      "1e999" + m,
      "[1," + m + "]",
  };
  for (const auto& in : inputs) {
    auto v = parse_json(in);
    ASSERT_FALSE(v.has_value()) << in;
    const std::string text = v.error().text();
    for (std::size_t k = 0; k + 3 <= m.size(); ++k) {
      EXPECT_EQ(text.find(m.substr(k, 3)), std::string::npos) << in << " -> " << text;
    }
  }
}

// Random damage to valid texts: never a crash, and every description is one of the fixed
// texts, so no input can leak into an error.
TEST(ParseJson, DamagedInputsGiveFixedDescriptions) {
  const std::set<std::string> known = {
      "EOF while parsing a value",
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "expected value",
      "expected ident",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "key must be a string",
      "trailing comma",
      "trailing characters",
      "invalid number",
      "number out of range",
      "invalid escape",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "lone leading surrogate in hex escape",
      "lone trailing surrogate in hex escape",
      "recursion limit exceeded",
  };
  const std::string seeds[] = {
      "{\"id\":\"1\",\"action\":\"hub.info\",\"token\":null,\"params\":{\"a\":[1,2.5e3,-0]}}",
      "[\"\\ud83d\\ude00\\u00e9\\n\",true,false,null,{\"\xE4\xB8\xAD\":[[[]]]}]",
  };
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefeE.+- \n\t\x01\x7F\xC3\xA9\xED\xFF";
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (s.size() + 1);
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
      }
    }
    auto v = parse_json(s, JsonParseOptions{.depth_limit = 4});
    if (!v) {
      EXPECT_TRUE(known.contains(v.error().what)) << v.error().what;
      EXPECT_GE(v.error().pos.line, 1u);
      EXPECT_GE(v.error().pos.column, 1u);
    }
  }
}

std::string nested(std::size_t depth, const char* open, const char* close) {
  std::string s;
  for (std::size_t k = 0; k < depth; ++k) s += open;
  s += "0";
  for (std::size_t k = 0; k < depth; ++k) s += close;
  return s;
}

TEST(ParseJson, DepthLimit) {
  // The default lets values nest 127 deep; opening the 128th level fails there.
  EXPECT_TRUE(parse_json(nested(127, "[", "]")).has_value());
  EXPECT_TRUE(parse_json(nested(127, "{\"a\":", "}")).has_value());
  auto deep = parse_json(nested(128, "[", "]"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().what, "recursion limit exceeded");
  EXPECT_EQ(deep.error().pos, (Pos{1, 128}));
  auto deep_obj = parse_json(nested(128, "{\"a\":", "}"));
  ASSERT_FALSE(deep_obj.has_value());
  EXPECT_EQ(deep_obj.error().what, "recursion limit exceeded");
  EXPECT_EQ(deep_obj.error().pos, (Pos{1, 127 * 5 + 1}));
  // Empty containers count too.
  EXPECT_FALSE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')).has_value());
  // Siblings do not add up.
  std::string wide = "[";
  for (int k = 0; k < 1000; ++k) wide += (k ? "," : "") + nested(100, "[", "]");
  EXPECT_TRUE(parse_json(wide + "]").has_value());

  EXPECT_TRUE(parse_json("[[0]]", {.depth_limit = 3}).has_value());
  EXPECT_FALSE(parse_json("[[[0]]]", {.depth_limit = 3}).has_value());
  EXPECT_TRUE(parse_json("7", {.depth_limit = 0}).has_value());
  // A huge nesting fails fast at the limit, without deep recursion.
  auto huge = parse_json(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().what, "recursion limit exceeded");
}

TEST(ParseJson, TooDeepContainersCanBeMarkedInsteadOfFailing) {
  const JsonParseOptions mark{.depth_limit = 3, .mark_too_deep = true};
  // The third level is not kept: an empty container at its own position, marked.
  auto v = parse_json("[1,[{\"a\":[[2]],\"b\":3}],[[]],4]", mark);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->items.size(), 4u);
  const Value& obj = v->items[1].items.at(0);
  EXPECT_TRUE(obj.too_deep);
  EXPECT_EQ(obj.kind, Value::Kind::Object);
  EXPECT_TRUE(obj.members.empty());
  EXPECT_EQ(obj.pos, (Pos{1, 5}));
  EXPECT_TRUE(v->items[2].items.at(0).too_deep);
  EXPECT_FALSE(v->items[1].too_deep);
  EXPECT_EQ(v->items[3].magnitude, 4u);
  // What is not kept is still checked, with the usual descriptions and positions.
  const std::pair<const char*, const char*> faults[] = {
      {"[[[1,]]]", "trailing comma at line 1 column 6"},
      {"[[{\"a\" 1}]]", "expected `:` at line 1 column 8"},
      {"[[[\"\\x\"]]]", "invalid escape at line 1 column 6"},
      {"[[[[]]", "EOF while parsing a list at line 1 column 7"},
      {"[[{}}]", "expected `,` or `]` at line 1 column 5"},
  };
  for (const auto& [text, error] : faults) {
    auto r = parse_json(text, mark);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
  // A huge nesting is checked level by level without keeping the levels.
  auto huge = parse_json(std::string(100'000, '[') + std::string(100'000, ']'),
                         JsonParseOptions{.mark_too_deep = true});
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->pos, (Pos{1, 1}));
}

TEST(ParseJson, LongSingleLineKeepsColumns) {
  std::string s = "[";
  for (int k = 0; k < 200000; ++k) s += "\"\xE4\xB8\xAD\",";
  s += "x]";
  auto v = parse_json(s);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().pos, (Pos{1, 200000 * 4 + 2}));
}

TEST(ToNlohmann, ScalarsKeepTheirKind) {
  auto v = parse_json(
      "[null,true,1,-1,-0,18446744073709551615,-9223372036854775808,-9223372036854775809,1.0,"
      "\"s\"]");
  ASSERT_TRUE(v.has_value());
  nlohmann::json j = to_nlohmann(*v);
  using T = nlohmann::json::value_t;
  const T kinds[] = {T::null,           T::boolean,         T::number_unsigned,
                     T::number_integer, T::number_unsigned, T::number_unsigned,
                     T::number_integer, T::number_float,    T::number_float,
                     T::string};
  ASSERT_EQ(j.size(), std::size(kinds));
  for (std::size_t k = 0; k < j.size(); ++k) EXPECT_EQ(j[k].type(), kinds[k]) << k;
  EXPECT_EQ(j[2].get<std::uint64_t>(), 1u);
  EXPECT_EQ(j[3].get<std::int64_t>(), -1);
  EXPECT_EQ(j[4].get<std::uint64_t>(), 0u);
  EXPECT_EQ(j[5].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(j[6].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(j[7].get<double>(), -9223372036854775809.0);
}

TEST(ToNlohmann, LaterRepeatedKeyWinsAndKeysSort) {
  auto v = parse_json("{\"b\":{\"y\":1,\"x\":2,\"y\":3},\"a\":[{\"k\":1,\"k\":null}],\"b2\":0}");
  ASSERT_TRUE(v.has_value());
  nlohmann::json j = to_nlohmann(*v);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"a":[{"k":null}],"b":{"x":2,"y":3},"b2":0})"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "b2"}));
}

TEST(ParseJson, ContainersPastTheBuildDepthStandAsTheirText) {
  const JsonParseOptions outline{.depth_limit = 4, .mark_too_deep = true, .build_depth = 1};
  const std::string text = R"({"a":[1,{"b":"\u4e2d"}], "c":"x","d":{},"e":[[[[0]]]],"f":[[]]})";
  auto v = parse_json(text, outline);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->members.size(), 5u);
  const Value& a = v->members[0].value;
  EXPECT_EQ(a.kind, Value::Kind::Array);
  EXPECT_TRUE(a.items.empty());
  EXPECT_EQ(a.source, R"([1,{"b":"\u4e2d"}])");
  EXPECT_EQ(a.pos, (Pos{1, 6}));
  EXPECT_EQ(v->members[1].value.text, "x");  // scalars of a kept level are built
  EXPECT_TRUE(v->members[1].value.source.empty());
  EXPECT_EQ(v->members[2].value.source, "{}");
  // Nesting past the depth limit is found inside the text: the first such container.
  const Value& e = v->members[3].value;
  EXPECT_EQ(e.source, "[[[[0]]]]");
  EXPECT_FALSE(e.too_deep);
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_TRUE(e.items[0].too_deep);
  EXPECT_EQ(e.items[0].pos, (Pos{1, 47}));
  EXPECT_TRUE(v->members[4].value.items.empty());
  // What is not built is still checked, with the usual descriptions and positions.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
      {R"({"a":["\x"]})", "invalid escape at line 1 column 9"},
      {"{\"a\":[\"\xff\"]}", "invalid unicode code point at line 1 column 8"},
      {R"({"a":[1)", "EOF while parsing a list at line 1 column 8"},
  };
  for (const auto& [bad, error] : faults) {
    auto r = parse_json(bad, outline);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), error) << bad;
    EXPECT_EQ(parse_json(bad).error().text(), error) << bad;
  }
  // Without marking, nesting past the limit fails inside the text as it does anywhere.
  auto deep = parse_json("[[[[0]]]]", {.depth_limit = 3, .build_depth = 1});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 3");
}

// The kind of every node beside its value: nlohmann compares numbers of different kinds equal.
std::string typed(const nlohmann::json& j) {
  std::string s = std::string(j.type_name()) + ":";
  if (j.is_object()) {
    for (const auto& [k, item] : j.items()) s += k + "=" + typed(item) + ";";
  } else if (j.is_array()) {
    for (const auto& item : j) s += typed(item) + ";";
  } else if (j.is_number_unsigned()) {
    s += "u" + j.dump();
  } else if (j.is_number_integer()) {
    s += "i" + j.dump();
  } else {
    s += j.dump();
  }
  return s;
}

TEST(ParseJsonGeneric, BuildsWhatToNlohmannMakesOfTheTree) {
  const char* const texts[] = {
      "[null,true,1,-1,-0,18446744073709551615,-9223372036854775808,-9223372036854775809]",
      "[1.0,-0.0,1e-400,-1e-400,2.5e3,\"s\",\"\\u00e9\\ud83d\\ude00\\n\"]",
      R"({"b":{"y":1,"x":2,"y":3},"a":[{"k":1,"k":null}],"b2":0})",
      R"({"a long key past the short buffer":"and a long text past the short buffer"})",
      " [[], {}, [[]], {\"\":{}}] ",
      "7",
      "\"alone\"",
  };
  for (const char* text : texts) {
    JsonBudget budget(JsonBudget::kUnlimited);
    auto generic = parse_json_generic(text, budget);
    ASSERT_TRUE(generic.has_value()) << text << ": " << generic.error().text();
    EXPECT_EQ(typed(*generic), typed(to_nlohmann(*parse_json(text)))) << text;
    EXPECT_GT(budget.used(), 0u);
  }
  const char* const faulty[] = {"[1,]", "{\"a\" 1}", "[\"\\x\"]", "[1", "1e999", "[1] 2", ""};
  for (const char* text : faulty) {
    JsonBudget budget(JsonBudget::kUnlimited);
    auto generic = parse_json_generic(text, budget);
    ASSERT_FALSE(generic.has_value()) << text;
    EXPECT_EQ(generic.error(), parse_json(text).error()) << text;
  }
}

TEST(ParseJsonGeneric, StopsWhereTheValuePassesItsBudget) {
  std::string zeros = "[0";
  for (int k = 0; k < 10'000; ++k) zeros += ",0";
  zeros += "]";
  const std::string long_text = "[\"" + std::string(100'000, 'x') + "\"]";
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t total, structure;
    bool fits;
  };
  const Case cases[] = {
      {"many values, little structure", zeros, JsonBudget::kUnlimited, 64 << 10, false},
      {"many values, enough", zeros, JsonBudget::kUnlimited, 1 << 20, true},
      {"a long text is not structure", long_text, JsonBudget::kUnlimited, 1 << 10, true},
      {"but counts in all", long_text, 64 << 10, JsonBudget::kUnlimited, false},
  };
  for (const Case& c : cases) {
    JsonBudget budget(c.total, c.structure);
    auto r = parse_json_generic(c.text, budget);
    EXPECT_EQ(r.has_value(), c.fits) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().what, kJsonMemoryLimit) << c.what;
      EXPECT_EQ(r.error().pos.line, 1u) << c.what;
    }
  }
  // Each further step is asked for first, doubling; a refusal ends the value there.
  std::vector<std::uint64_t> asked;
  JsonBudget counted(JsonBudget::kUnlimited, JsonBudget::kUnlimited, [&](std::uint64_t more) {
    asked.push_back(more);
    return asked.size() < 3;
  });
  auto r = parse_json_generic(zeros, counted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{16 << 10, 16 << 10, 32 << 10}));
}

}  // namespace
}  // namespace hub::base
