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

// A record with a generic JSON member and members that the positional form must give.
struct Envelope {
  std::string id;
  std::optional<std::string> token;
  std::optional<nlohmann::json> params;
  std::string note;
};

const RecordDesc& describe(std::type_identity<Envelope>) {
  static constexpr FieldDesc fields[] = {
      field<&Envelope::id>("id", kRequired), field<&Envelope::token>("token", kRequiredInArray),
      field<&Envelope::params>("params", kRequiredInArray), field<&Envelope::note>("note")};
  static const RecordDesc desc{"Envelope", fields};
  return desc;
}

TEST(JsonRecord, GenericMemberAndElementsRequiredInTheArrayForm) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"id":"a"})", ""},
      {R"(["a",null,null])", ""},
      {R"(["a",null,{"k":1}])", ""},
      // Null satisfies the element but an absent element does not, even for an optional.
      {R"(["a",null])",
       "invalid length 2, expected struct Envelope with 4 elements at line 1 "
       "column 1"},
      {R"(["a"])", "invalid length 1, expected struct Envelope with 4 elements at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_json_record<Envelope>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }

  // The generic member is the value as nlohmann holds it: later duplicate keys win, keys sort.
  auto r = read_json_record<Envelope>(R"({"id":"a","params":{"z":[1,-2,2.5],"b":1,"b":"x"}})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->params);
  EXPECT_EQ(dump_json(*r->params), R"({"b":"x","z":[1,-2,2.5]})");
  r = read_json_record<Envelope>(R"({"id":"a","params":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->params);

  // Written back directly, a generic member keeps its own (sorted) order and number kinds.
  Envelope e{"a", std::nullopt,
             nlohmann::json::parse(R"({"y":{"d":4.0,"c":null},"x":[18446744073709551615,-1]})"),
             ""};
  EXPECT_EQ(
      to_json_text(e),
      R"({"id":"a","params":{"x":[18446744073709551615,-1],"y":{"c":null,"d":4.0}},"note":""})");
}

TEST(JsonRecord, ExtraElementsOfAValueAskForFewerElements) {
  auto tree = parse_json(R"([1.5,"a",2])");
  ASSERT_TRUE(tree);
  ReadOptions o = json_read_options();
  o.extra_elements = ExtraElements::FewerElements;
  auto r = read_record<Inner>(*tree, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "invalid length 3, expected fewer elements in array");
}

TEST(JsonRecord, NullWhenAbsentOnlyWhereTheFormatHoldsNull) {
  Outer o{"z", std::nullopt, std::nullopt, 1.0, std::nullopt};
  WriteOptions no_nulls;
  no_nulls.nulls = false;
  auto tree = write_record(o, no_nulls);
  ASSERT_TRUE(tree);
  std::string out;
  write_json_tree(out, *tree);
  EXPECT_EQ(out, R"({"zeta":"z","weight":1.0})");
}

TEST(JsonRecord, ListsAreArraysInListOrder) {
  EXPECT_EQ(to_json_text(std::vector<Inner>{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<Inner>{{2.3f, "b"}, {12.0f, "a"}}),
            R"([{"w":2.3,"source":"b"},{"w":12.0,"source":"a"}])");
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
  static constexpr FieldDesc fields[] = {
      field<&T::count>("count"),
      field<&T::delta>("delta"),
      field<&T::by_key>("by_key"),
      field<&T::data>("data"),
      field<&T::mark>("mark", kNullWhenAbsent | kRequiredInArray),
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
