#include "core/base/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

namespace hub::base {
namespace {

struct Inner {
  float w = 0;
  std::string source = "manual";
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string zeta;
  std::optional<std::string> left_out;
  std::optional<std::string> as_null;
  double weight = 0;
  std::optional<Inner> inner;
  friend bool operator==(const Outer&, const Outer&) = default;
};

const RecordDesc& describe(std::type_identity<Inner>) {
  static constexpr FieldDesc fields[] = {field<&Inner::w>("w", kRequired),
                                         field<&Inner::source>("source")};
  static const RecordDesc desc{"Inner", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<Outer>) {
  static constexpr FieldDesc fields[] = {
      field<&Outer::zeta>("zeta", kRequired), field<&Outer::left_out>("left_out"),
      field<&Outer::as_null>("as_null", kNullWhenAbsent), field<&Outer::weight>("weight"),
      field<&Outer::inner>("inner")};
  static const RecordDesc desc{"Outer", fields};
  return desc;
}

TEST(JsonRecord, DirectFormKeepsFieldOrderAndFloatWidths) {
  Outer o{"z", std::nullopt, std::nullopt, 12.0, Inner{2.3f, "manual"}};
  EXPECT_EQ(to_json_text(o),
            R"({"zeta":"z","as_null":null,"weight":12.0,"inner":{"w":2.3,"source":"manual"}})");
  o.weight = std::nan("");
  o.inner.reset();
  o.left_out = "x";
  EXPECT_EQ(to_json_text(o), R"({"zeta":"z","left_out":"x","as_null":null,"weight":null})");
}

TEST(JsonRecord, ValueFormSortsKeysAndWidensSingleFloats) {
  Outer o{"z", std::nullopt, "n", 1.5, Inner{2.3f, "manual"}};
  EXPECT_EQ(dump_json(to_json_value(o)),
            R"({"as_null":"n","inner":{"source":"manual","w":2.299999952316284},)"
            R"("weight":1.5,"zeta":"z"})");
}

TEST(JsonRecord, StrictReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"zeta":"z","inner":{"w":4}})", ""},
      {R"({"zeta":"z","as_null":null,"left_out":null,"unknown":[1,{"a":2}]})", ""},
      {R"({"zeta":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"zeta":"z","weight":null})", "invalid type: null, expected f64 at line 1 column 22"},
      {R"({"zeta":"a","zeta":"b"})", "duplicate field `zeta` at line 1 column 13"},
      {R"({"inner":{"source":"s"}})", "missing field `w` at line 1 column 10"},
      {R"(["z",null,null,1.0])", ""},
      {R"(["z",null,null,1.0,null,7])", "trailing characters at line 1 column 25"},
      {R"({"zeta":"z"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = read_json_record<Outer>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  auto r = read_json_record<Outer>(R"({"zeta":"z","inner":{"w":4}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inner, (Inner{4.0f, "manual"}));
}

struct Ledger {
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  std::map<std::string, std::uint32_t> by_key;
  nlohmann::json data;
  std::optional<std::string> mark;  // written as null, and must be given in the array form
  std::vector<std::string> tags;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

const RecordDesc& describe(std::type_identity<Ledger>) {
  using T = Ledger;
  static constexpr FieldDesc fields[] = {field<&T::count>("count"),
                                         field<&T::delta>("delta"),
                                         field<&T::by_key>("by_key"),
                                         field<&T::data>("data"),
                                         field<&T::mark>("mark", kNullWhenAbsent | kInArray),
                                         field<&T::tags>("tags")};
  static const RecordDesc desc{"Ledger", fields};
  return desc;
}

std::string nest(std::size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

std::string read_outcome(std::string_view text) {
  auto r = read_json_record<Ledger>(text);
  return r ? to_json_text(*r) : r.error().text();
}

TEST(JsonRecord, MapsGenericValuesSignsAndTheArrayForm) {
  struct Case {
    std::string text;
    std::string outcome;  // the record written back, or the error text
  };
  const Case cases[] = {
      // Map keys come out sorted; a repeated map key keeps its later value.
      {R"({"by_key":{"b":2,"a":1,"b":3}})",
       R"({"count":0,"delta":0,"by_key":{"a":1,"b":3},"data":null,"mark":null,"tags":[]})"},
      {R"({"by_key":{"a":-1}})",
       "invalid value: integer out of range, expected u32 at line 1 column 16"},
      {R"({"by_key":null})", "invalid type: null, expected a map at line 1 column 11"},
      {R"({"by_key":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      // The generic value sorts its objects and keeps the later of a repeated key.
      {R"({"data":{"z":[{"y":1,"x":2}],"k":1,"k":{"b":null,"a":1.5}}})",
       R"({"count":0,"delta":0,"by_key":{},"data":{"k":{"a":1.5,"b":null},"z":[{"x":2,"y":1}]},)"
       R"("mark":null,"tags":[]})"},
      // No minus sign for unsigned numbers, not even on zero; signed ones take -0 as 0.
      {R"({"count":-0})", "invalid value: integer out of range, expected u64 at line 1 column 10"},
      {R"({"count":1.0})", "invalid type: floating point, expected u64 at line 1 column 10"},
      {R"({"count":1e0})", "invalid type: floating point, expected u64 at line 1 column 10"},
      {R"({"count":18446744073709551615,"delta":-0})",
       R"({"count":18446744073709551615,"delta":0,"by_key":{},"data":null,"mark":null,"tags":[]})"},
      // The array form: `mark` has a default as a key but must be given as an element.
      {R"([1,2,{},"d",null])",
       R"({"count":1,"delta":2,"by_key":{},"data":"d","mark":null,"tags":[]})"},
      {R"([1,2,{},"d"])",
       "invalid length 4, expected struct Ledger with 6 elements at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

TEST(JsonRecord, DepthLimitsValuesReadButNotSkippedMembers) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The record is level 1, so `data` may open 126 more levels.
  const Case cases[] = {
      {R"({"data":)" + nest(126) + "}", ""},
      {R"({"data":)" + nest(127) + "}", "recursion limit exceeded at line 1 column 135"},
      {R"({"data":[{"a":)" + nest(124) + "}]}", ""},
      {R"({"data":[{"a":)" + nest(125) + "}]}", "recursion limit exceeded at line 1 column 139"},
      // A skipped member may nest deeper than the limit, but must still be JSON.
      {R"({"other":)" + nest(5000) + R"(,"count":1})", ""},
      {R"({"other":[{"k":)" + nest(300) + R"(}],"count":1})", ""},
      {R"({"other":)" + nest(300) + R"(],"count":1})", "expected `,` or `}` at line 1 column 611"},
      {R"({"other":)" + std::string(300, '[') + "{1:2}" + std::string(300, ']') + "}",
       "key must be a string at line 1 column 311"},
      // Depth faults come in member order with the other faults of the record.
      {R"({"count":"x","data":)" + nest(200) + "}",
       "invalid type: string, expected u64 at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto r = read_json_record<Ledger>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text.substr(0, 40) << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().text(), c.error) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace hub::base
