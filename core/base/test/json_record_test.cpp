#include "core/base/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace hub::base
