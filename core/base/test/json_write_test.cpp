#include "core/base/json_write.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "core/base/json_parse.hpp"

namespace hub::base {
namespace {

std::string str(std::string_view s) {
  std::string out;
  write_json_string(out, s);
  return out;
}

TEST(WriteJsonString, EscapesOnlyQuoteBackslashAndControls) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"/", "\"/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1B[0m\x1F", "\"\\u001b[0m\\u001f\""},
      {"\x7F", "\"\x7F\""},  // DEL is not a control below U+0020
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays raw
      {"a\xFFz", "\"a" + R + "z\""},
      {"\xE4\xB8\n", "\"" + R + "\\n\""},
      {"\xED\xA0\x80", "\"" + R + R + R + "\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(str(in), want) << testing::PrintToString(in);
  }
}

TEST(WriteJsonString, EveryControlCharacter) {
  const char* named[0x20] = {};
  named['\b'] = "\\b";
  named['\t'] = "\\t";
  named['\n'] = "\\n";
  named['\f'] = "\\f";
  named['\r'] = "\\r";
  for (int c = 0; c < 0x20; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    const std::string want = std::string("\"") + (named[c] ? named[c] : hex) + "\"";
    EXPECT_EQ(str(std::string(1, static_cast<char>(c))), want) << c;
  }
}

std::string f64(double v) {
  std::string out;
  write_f64(out, v);
  return out;
}

std::string f32(float v) {
  std::string out;
  write_f32(out, v);
  return out;
}

TEST(WriteFloat, DoubleForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string> cases[] = {
      {12.0, "12.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {static_cast<double>(2.3f), "2.299999952316284"},
      {1234567.0, "1234567.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1.0e16"},
      {1e20, "1.0e20"},
      {1.25e21, "1.25e21"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1.0e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5.0e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(f64(v), want) << want;
}

TEST(WriteFloat, FloatForms) {
  const std::pair<float, std::string> cases[] = {
      {2.3f, "2.3"},
      {4.0f, "4.0"},
      {0.1f, "0.1"},
      {-1.5f, "-1.5"},
      {16777216.0f, "16777216.0"},
      {1e20f, "1.0e20"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1.0e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(f32(v), want) << want;
}

// Any finite double or float reads back bit for bit, and the text is a JSON number with a
// digit after the point.
TEST(WriteFloat, RandomValuesReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 100000; ++k) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    const auto fbits = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &fbits, sizeof f);
    if (std::isfinite(d)) {
      const std::string s = f64(d);
      double back = 0;
      std::from_chars(s.data(), s.data() + s.size(), back);
      ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
      auto parsed = parse_json(s);
      ASSERT_TRUE(parsed.has_value()) << s;
      ASSERT_EQ(parsed->kind, Value::Kind::Float) << s;
    }
    if (std::isfinite(f)) {
      const std::string s = f32(f);
      float back = 0;
      std::from_chars(s.data(), s.data() + s.size(), back);
      ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << s;
      ASSERT_NE(s.find('.'), std::string::npos) << s;
    }
  }
}

TEST(WriteScalars, IntegersBooleansNull) {
  std::string out;
  write_u64(out, 0);
  out += ' ';
  write_u64(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  write_i64(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  write_i64(out, 42);
  out += ' ';
  write_bool(out, true);
  out += ' ';
  write_bool(out, false);
  out += ' ';
  write_null(out);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 42 true false null");
}

TEST(WriteJsonValue, KeysInByteOrderAtEveryDepth) {
  nlohmann::json j;
  j["z"] = 1;
  j["\xC3\xA9"] = 2;  // é: 0xC3 sorts after every ASCII key
  j["B"] = 3;
  j["a"]["y"] = nlohmann::json::array({nlohmann::json{{"k2", 1}, {"k10", 2}, {"K", 3}}});
  j["a"]["x"] = 4.0;
  j["a"][""] = nullptr;
  EXPECT_EQ(dump_json(j),
            "{\"B\":3,\"a\":{\"\":null,\"x\":4.0,\"y\":[{\"K\":3,\"k10\":2,\"k2\":1}]},"
            "\"z\":1,\"\xC3\xA9\":2}");
}

TEST(WriteJsonValue, ScalarKindsAndNeverThrows) {
  nlohmann::json j = nlohmann::json::array();
  j.push_back(std::int64_t{-5});
  j.push_back(std::uint64_t{18446744073709551615u});
  j.push_back(static_cast<double>(2.3f));
  j.push_back(std::numeric_limits<double>::quiet_NaN());
  j.push_back(true);
  j.push_back("bad \xFF utf-8");
  j.push_back(nlohmann::json::binary({1, 2}));
  j.push_back(nlohmann::json::object({{"\xFE", "key"}}));
  j.push_back(nlohmann::json::array());
  j.push_back(nlohmann::json::object());
  EXPECT_EQ(dump_json(j),
            "[-5,18446744073709551615,2.299999952316284,null,true,\"bad \xEF\xBF\xBD utf-8\","
            "null,{\"\xEF\xBF\xBD\":\"key\"},[],{}]");
}

TEST(JsonObjectWriter, WritesMembersInCallOrder) {
  std::string out;
  JsonObjectWriter o(out);
  o.begin();
  write_json_string(o.key("id"), "1");
  write_bool(o.key("ok"), false);
  {
    JsonObjectWriter e(o.key("error"));
    e.begin();
    write_json_string(e.key("code"), "BAD_REQUEST");
    write_json_string(e.key("message"), "JSON \xE8\xA7\xA3\xE6\x9E\x90\xE5\xA4\xB1\xE8\xB4\xA5");
    e.end();
  }
  JsonArrayWriter a(o.key("list"));
  a.begin();
  write_u64(a.item(), 1);
  JsonObjectWriter empty(a.item());
  empty.begin();
  empty.end();
  JsonArrayWriter none(a.item());
  none.begin();
  none.end();
  a.end();
  write_json_string(o.key("q\"k"), "v");
  o.end();
  EXPECT_EQ(out,
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"JSON "
            "\xE8\xA7\xA3\xE6\x9E\x90\xE5\xA4\xB1\xE8\xB4\xA5\"},\"list\":[1,{},[]],\"q\\\"k\":"
            "\"v\"}");
}

// Random generic values survive write -> parse -> write unchanged.
class RandomTree {
 public:
  explicit RandomTree(unsigned seed) : rng_(seed) {}

  nlohmann::json value(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return rng_();  // u64
      case 3:
        return -static_cast<std::int64_t>(rng_() >> 1) - 1;
      case 4:
        return static_cast<std::int64_t>(pick(1000));
      case 5:
        return finite_double();
      case 6:
        return text();
      case 7: {
        nlohmann::json a = nlohmann::json::array();
        for (int k = pick(5); k > 0; --k) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (int k = pick(5); k > 0; --k) o[text()] = value(depth - 1);
        return o;
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Half of them widened floats, as the WebSocket replies carry.
  double finite_double() {
    for (;;) {
      const std::uint64_t bits = rng_();
      double d;
      if (pick(2)) {
        float f;
        const auto fbits = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &fbits, sizeof f);
        d = f;
      } else {
        std::memcpy(&d, &bits, sizeof d);
      }
      if (std::isfinite(d)) return d;
    }
  }

  std::string text() {
    // clang-format off
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7F",
                                   "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "0"};
    // clang-format on
    std::string s;
    if (pick(8) == 0) s += '\0';
    for (int k = pick(6); k > 0; --k) s += pieces[pick(std::size(pieces))];
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(WriteJsonValue, RandomTreesRoundTrip) {
  RandomTree gen(2024);
  for (int k = 0; k < 2000; ++k) {
    const nlohmann::json v = gen.value(5);
    const std::string text = dump_json(v);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text << "\n" << parsed.error().text();
    const nlohmann::json back = to_nlohmann(*parsed);
    ASSERT_EQ(back, v) << text;
    ASSERT_EQ(dump_json(back), text);
  }
}

}  // namespace
}  // namespace hub::base

namespace hub::base {
namespace {

TEST(WriteJsonPretty, OneMemberPerLineNestedDeeperNoFinalLineBreak) {
  const struct {
    const char* json;
    const char* pretty;
  } cases[] = {
      {R"({"a":null,"b":1,"c":"中文\n"})",
       "{\n  \"a\": null,\n  \"b\": 1,\n  \"c\": \"中文\\n\"\n}"},
      {R"({})", "{}"},
      {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"({"a":[1,{"x":true}]})", "{\n  \"a\": [\n    1,\n    {\n      \"x\": true\n    }\n  ]\n}"},
      {R"("s")", "\"s\""},
  };
  for (const auto& c : cases) {
    auto tree = parse_json(c.json);
    ASSERT_TRUE(tree) << c.json;
    std::string out;
    write_json_pretty(out, *tree);
    EXPECT_EQ(out, c.pretty);
  }
}

}  // namespace
}  // namespace hub::base
