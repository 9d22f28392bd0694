#include "core/base/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "core/base/toml_value.hpp"

namespace hub::base {
namespace {

struct Part {
  std::string name;
  std::uint8_t level = 3;
  friend bool operator==(const Part&, const Part&) = default;
};

const RecordDesc& describe(std::type_identity<Part>) {
  static constexpr FieldDesc fields[] = {
      field<&Part::name>("name", kRequired),
      field<&Part::level>("level"),
  };
  static constexpr RecordDesc desc{"Part", fields};
  return desc;
}

struct Assembly {
  std::string id;
  std::optional<Part> main;
  std::vector<Part> parts;
  double ratio = 0.5;
  std::optional<std::string> note;
  bool flag = true;
  Value extra;
  std::vector<Part> spares;
  Secret key;
  // The pass-through tree has no equality of its own; its kind is enough here.
  friend bool operator==(const Assembly& a, const Assembly& b) {
    return std::tie(a.id, a.main, a.parts, a.ratio, a.note, a.flag, a.extra.kind, a.spares,
                    a.key) ==
           std::tie(b.id, b.main, b.parts, b.ratio, b.note, b.flag, b.extra.kind, b.spares, b.key);
  }
};

const RecordDesc& describe(std::type_identity<Assembly>) {
  using T = Assembly;
  static constexpr FieldDesc fields[] = {
      field<&T::id>("id", kRequired), field<&T::main>("main"),
      field<&T::parts>("parts"),      field<&T::ratio>("ratio"),
      field<&T::note>("note"),        field<&T::flag>("flag"),
      field<&T::extra>("extra"),      field<&T::spares>("spares", kOmitWhenEmpty),
      field<&T::key>("key"),
  };
  static constexpr RecordDesc desc{"Assembly", fields};
  return desc;
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
};

const RecordDesc& describe(std::type_identity<Numbers>) {
  using T = Numbers;
  static constexpr FieldDesc fields[] = {
      field<&T::u8>("u8"),   field<&T::u16>("u16"), field<&T::u32>("u32"), field<&T::u64>("u64"),
      field<&T::i32>("i32"), field<&T::i64>("i64"), field<&T::f32>("f32"), field<&T::f64>("f64"),
  };
  static constexpr RecordDesc desc{"Numbers", fields};
  return desc;
}

Value toml(std::string_view text) {
  auto v = parse_toml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? *v : Value{};
}

template <typename T>
std::string read_error(std::string_view text, const ReadOptions& o = {}) {
  auto r = read_record<T>(toml(text), o);
  return r ? "ok" : r.error().text();
}

Value object(std::vector<Member> members, Pos pos = {1, 1}) {
  Value v;
  v.kind = Value::Kind::Object;
  v.pos = pos;
  v.members = std::move(members);
  return v;
}

TEST(ReadRecord, KeysInAnyOrderUnknownKeysSkippedDefaultsFromTheType) {
  auto r = read_record<Assembly>(toml(R"(
    flag = false
    surplus = { deep = [1, { x = "y" }] }
    id = "A-1"
    Id = "other case is another key"
    [main]
    level = 9
    name = "m"
    unknown = 1979-05-27
    [[parts]]
    name = "p1"
    [[parts]]
    name = "p2"
    level = 0
  )"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "A-1");
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->main, (Part{"m", 9}));
  EXPECT_EQ(r->parts, (std::vector<Part>{{"p1", 3}, {"p2", 0}}));
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->extra.kind, Value::Kind::Null);
}

TEST(ReadRecord, FaultsAndTheirPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"x = 1", "missing field `id` at line 1 column 1"},
      {"id = 'a'\n[main]\nlevel = 1", "missing field `name` at line 2 column 1"},
      {"id = 'a'\nparts = [{ level = 1 }]", "missing field `name` at line 2 column 10"},
      {"id = 7", "invalid type: integer, expected a string at line 1 column 6"},
      {"id = 'a'\nflag = 'yes'", "invalid type: string, expected a boolean at line 2 column 8"},
      {"id = 'a'\nratio = true", "invalid type: boolean, expected f64 at line 2 column 9"},
      {"id = 'a'\nnote = []", "invalid type: sequence, expected a string at line 2 column 8"},
      {"id = 'a'\nmain = 'm'", "invalid type: string, expected struct Part at line 2 column 8"},
      {"id = 'a'\nparts = { name = 'p' }",
       "invalid type: map, expected a sequence at line 2 column 9"},
      {"id = 'a'\nparts = [1]", "invalid type: integer, expected struct Part at line 2 column 10"},
      {"id = 'a'\nkey = 1", "invalid type: integer, expected a string at line 2 column 7"},
      {"id = 'a'\n[main]\nname = 'm'\nlevel = 256",
       "invalid value: integer out of range, expected u8 at line 4 column 9"},
      // The first fault in file order wins, whatever the keys' order in the model.
      {"flag = 1\nid = 2", "invalid type: integer, expected a boolean at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<Assembly>(c.text), c.error) << c.text;
}

TEST(ReadRecord, RepeatedKeyIsAnError) {
  // TOML refuses repeats itself; JSON objects rely on the reader.
  Value v = object({{"id", {1, 1}, Value::string("a", {1, 6})},
                    {"ratio", {1, 11}, Value::integer(2, {1, 19})},
                    {"id", {1, 23}, Value::string("b", {1, 28})}});
  auto r = read_record<Assembly>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "duplicate field `id` at line 1 column 23");
  EXPECT_EQ(r.error().what, "duplicate field `id`");
  EXPECT_EQ(r.error().pos, (Pos{1, 23}));
  // Unknown keys may repeat: they are never looked at.
  Value unknown = object({{"id", {}, Value::string("a")},
                          {"zz", {}, Value::string("1")},
                          {"zz", {}, Value::string("2")}});
  EXPECT_TRUE(read_record<Assembly>(unknown));
}

TEST(ReadRecord, IntegerRanges) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"u8 = 255", nullptr},
      {"u8 = 256", "invalid value: integer out of range, expected u8 at line 1 column 6"},
      {"u8 = -1", "invalid value: integer out of range, expected u8 at line 1 column 6"},
      {"u16 = 65535", nullptr},
      {"u16 = 65536", "invalid value: integer out of range, expected u16 at line 1 column 7"},
      {"u32 = 4294967295", nullptr},
      {"u32 = 4294967296", "invalid value: integer out of range, expected u32 at line 1 column 7"},
      {"u32 = -1", "invalid value: integer out of range, expected u32 at line 1 column 7"},
      {"u64 = 9223372036854775807", nullptr},
      {"u64 = -1", "invalid value: integer out of range, expected u64 at line 1 column 7"},
      {"i32 = -2147483648", nullptr},
      {"i32 = 2147483648", "invalid value: integer out of range, expected i32 at line 1 column 7"},
      {"i32 = -2147483649", "invalid value: integer out of range, expected i32 at line 1 column 7"},
      {"i64 = -9223372036854775808", nullptr},
      {"i64 = -1", nullptr},
      {"u8 = 1.0", "invalid type: floating point, expected u8 at line 1 column 6"},
      {"i64 = '1'", "invalid type: string, expected i64 at line 1 column 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<Numbers>(c.text), c.error ? c.error : "ok") << c.text;
  }
  auto n = read_record<Numbers>(toml("i32 = -2147483648\ni64 = -9223372036854775808\nu16 = 7"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(n->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n->u16, 7);

  // The whole u64 range, which TOML cannot spell but JSON can.
  Value top = object({{"u64", {}, Value::unsigned_integer(~std::uint64_t{0})}});
  ASSERT_TRUE(read_record<Numbers>(top));
  EXPECT_EQ(read_record<Numbers>(top)->u64, ~std::uint64_t{0});
  Value above = object({{"i64", {}, Value::unsigned_integer(std::uint64_t{1} << 63, {2, 3})}});
  EXPECT_EQ(read_record<Numbers>(above).error().text(),
            "invalid value: integer out of range, expected i64 at line 2 column 3");
  Value minus_zero = object({{"u8", {}, Value::integer(0)}});
  minus_zero.members[0].value.negative = true;
  EXPECT_TRUE(read_record<Numbers>(minus_zero));
}

TEST(ReadRecord, FloatsTakeIntegersAndRoundToNearestF32) {
  auto n = read_record<Numbers>(toml("f32 = 4\nf64 = -3"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->f32, 4.0f);
  EXPECT_EQ(n->f64, -3.0);

  struct Case {
    double in;
    float out;
  };
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {2.36, 2.36f},
      {0.1, 0.1f},
      {0x1.000001p0, 1.0f},                  // the midpoint to the next f32: to even
      {0x1.0000010000001p0, 0x1.000002p0f},  // just above it
      {0x1.fffffe8p127, kMax},               // beyond FLT_MAX, still rounds down to it
      {0x1.ffffffp127, kInf},                // the midpoint to 2^128 rounds to even: inf
      {-1e300, -kInf},
  };
  for (const Case& c : cases) {
    Value v = object({{"f32", {}, {}}});
    v.members[0].value.kind = Value::Kind::Float;
    v.members[0].value.number = c.in;
    auto r = read_record<Numbers>(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->f32, c.out) << c.in;
  }
  auto nan = read_record<Numbers>(toml("f32 = nan"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->f32));
}

TEST(ReadRecord, PositionalForm) {
  auto full = read_record<Part>(toml("v = ['p', 7]").members[0].value);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Part{"p", 7}));
  auto short_form = read_record<Part>(toml("v = ['p']").members[0].value);
  ASSERT_TRUE(short_form);
  EXPECT_EQ(*short_form, (Part{"p", 3}));

  EXPECT_EQ(read_error<Assembly>("main = []\nid = 'a'"),
            "invalid length 0, expected struct Part with 2 elements at line 1 column 8");
  EXPECT_EQ(read_error<Assembly>("id = 'a'\nmain = ['p', 1, 2]"),
            "invalid length 3, expected struct Part with 2 elements at line 2 column 8");
  ReadOptions json_like;
  json_like.extra_elements = ExtraElements::TrailingCharacters;
  EXPECT_EQ(read_error<Assembly>("id = 'a'\nmain = ['p', 1, 2]", json_like),
            "trailing characters at line 2 column 17");
  // Element faults come before length faults, as the elements are read in order.
  EXPECT_EQ(read_error<Assembly>("id = 'a'\nmain = [1, 1, 2]"),
            "invalid type: integer, expected a string at line 2 column 9");
  // A whole record given positionally, nested records included.
  auto a = read_record<Assembly>(toml("v = ['A', ['m'], [['p', 1]], 2]").members[0].value);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->main, (Part{"m", 3}));
  EXPECT_EQ(a->parts, (std::vector<Part>{{"p", 1}}));
  EXPECT_EQ(a->ratio, 2.0);
}

TEST(ReadRecord, DateTimeReadsAsATableWithoutKeys) {
  EXPECT_EQ(read_error<Assembly>("id = 'a'\nmain = 2024-01-02T03:04:05Z"),
            "missing field `name` at line 2 column 8");
  Value dt;
  dt.kind = Value::Kind::DateTime;
  auto numbers = read_record<Numbers>(dt);
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->u8, 0);
}

TEST(ReadRecord, NullIsNoneOnlyForOptionalsAndOnlyWhenAsked) {
  Value null_at{};
  null_at.pos = {1, 20};
  auto with = [&](std::string key) {
    return object({{"id", {}, Value::string("a")}, {std::move(key), {}, null_at}});
  };
  ReadOptions json;
  json.null_as_none = true;
  auto none = read_record<Assembly>(with("note"), json);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->note);
  EXPECT_FALSE(none->main);
  EXPECT_EQ(read_record<Assembly>(with("note")).error().text(),
            "invalid type: null, expected a string at line 1 column 20");
  // Defaulted but not optional: null is a wrong type in either mode.
  EXPECT_EQ(read_record<Assembly>(with("flag"), json).error().text(),
            "invalid type: null, expected a boolean at line 1 column 20");
  EXPECT_EQ(read_record<Assembly>(with("parts"), json).error().text(),
            "invalid type: null, expected a sequence at line 1 column 20");
  // The pass-through value keeps null as a value.
  auto any = read_record<Assembly>(with("extra"), json);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->extra.pos, (Pos{1, 20}));
}

TEST(ReadRecord, PassThroughValueAndSecretHook) {
  ReadOptions o;
  o.open_secret = [](std::string stored) { return Secret("opened:" + stored); };
  auto a = read_record<Assembly>(toml("id = 'a'\nkey = 'k'\nextra = { list = [1, 'two'] }"), o);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key.reveal(), "opened:k");
  ASSERT_EQ(a->extra.kind, Value::Kind::Object);
  ASSERT_EQ(a->extra.members.at(0).value.items.size(), 2u);
  EXPECT_EQ(a->extra.members[0].value.items[1].text, "two");
  EXPECT_EQ(read_record<Assembly>(toml("id = 'a'\nkey = 'k'"))->key.reveal(), "k");
}

TEST(WriteRecord, FieldOrderAbsentOptionalsAndEmptyListsLeftOut) {
  Assembly a;
  a.id = "A";
  a.parts = {{"p", 1}};
  a.key = Secret("plain");
  WriteOptions o;
  o.seal_secret = [](const Secret& s) -> std::expected<std::string, std::string> {
    return "sealed(" + s.reveal() + ")";
  };
  auto v = write_record(a, o);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const Member& m : v->members) keys.push_back(m.key);
  // No `main`, no `note` (absent), no `spares` (empty, left out); `parts` empty or not stays.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parts", "ratio", "flag", "extra", "key"}));
  EXPECT_EQ(v->members.back().value.text, "sealed(plain)");

  ReadOptions unseal;
  unseal.open_secret = [](std::string stored) {
    return Secret(stored.substr(7, stored.size() - 8));
  };
  auto back = read_record<Assembly>(*v, unseal);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);

  auto no_hook = write_record(a);
  ASSERT_FALSE(no_hook);
  o.seal_secret = [](const Secret&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("seal value: no key"));
  };
  EXPECT_EQ(write_record(a, o).error(), "seal value: no key");
}

}  // namespace
}  // namespace hub::base
