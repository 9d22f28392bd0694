/*
 * Checks how the JSON arguments of a UI command are decoded against a list of rules, each giving a
 * name, a kind and optionally a length bound. The tests feed JSON text through ui_args_from_json,
 * or a bytes payload directly, into decode_ui_args and compare either the decoded values or the
 * failure text. Rules are worked through in order and the first failure ends decoding, so the
 * order of the rules decides which error a caller sees. Most cases sit in tables: a new kind needs
 * rows there and a printed form in show.
 */
#include "app/commands/ui_args.hpp"

#include <gtest/gtest.h>

namespace hub::commands {
namespace {

using K = ArgKind;

// One argument named a, decoded by a single rule of the given kind.
struct Case {
  ArgKind kind;
  const char* args;  // JSON text of the whole args object
  // Expected: the decoded value's printed form, or the failure text after the prefix.
  bool ok;
  // For a failure this need only be the beginning of the text, so a row can leave out details that
  // follow.
  const char* expect;
};

// Turns a decoded value into text with its type in front, so a number decoded as the wrong type
// fails the comparison even when the digits agree: i64:5 is not u64:5.
std::string show(const ArgValue& v) {
  struct {
    // The empty alternative, which an optional argument gets when it is left out or null.
    std::string operator()(std::monostate) const { return "absent"; }
    std::string operator()(const std::string& s) const { return "text:" + s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // std::to_string prints six decimals, hence 4.000000 in the table for an input of 4.
    std::string operator()(float f) const { return "float:" + std::to_string(f); }
    std::string operator()(std::int64_t i) const { return "i64:" + std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return "u64:" + std::to_string(u); }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "list:";
      // Every item is followed by a comma, so an empty list prints as list: and differs from a
      // list with one empty text, which prints as list:, instead.
      for (const auto& s : l) out += s + ",";
      return out;
    }
    std::string operator()(const base::ScaleEntry& e) const {
      // Baud rate and family are printed because rows that leave them out then show the defaults,
      // 9600 and serial.
      return "scale:" + e.device_id + "/" + std::to_string(e.baud) + "/" + e.family;
    }
  } visitor;
  return std::visit(visitor, v);
}

// Each kind with a value it accepts, left out, null, and a value of the wrong kind.
TEST(UiArgs, EachKindAcceptedMissingNullAndWrong) {
  // The integer rows sit at the edges: 9223372036854775808 is one more than a signed 64-bit value
  // can hold, and 18446744073709551615 is the largest unsigned one. A whole number written as 1.0
  // is still refused as floating point, while a float accepts a plain 4. A scale entry may also be
  // an array, whose items are taken in field order: id, name, port, baud.
  const Case cases[] = {
      {K::Text, R"({"a":" x "})", true, "text: x "},  // not trimmed
      {K::Text, R"({})", false, "command cmd_x_test_name missing required key a"},
      {K::Text, R"({"a":null})", false, "invalid type: null, expected a string"},
      {K::Text, R"({"a":1})", false, "invalid type: integer"},
      {K::Boolean, R"({"a":true})", true, "true"},
      {K::Boolean, R"({})", false, "command cmd_x_test_name missing required key a"},
      {K::Boolean, R"({"a":null})", false, "invalid type: null"},
      {K::Boolean, R"({"a":"true"})", false, "invalid type: string"},
      {K::Boolean, R"({"a":1})", false, "invalid type: integer"},
      {K::OptionalText, R"({"a":"k"})", true, "text:k"},
      {K::OptionalText, R"({})", true, "absent"},
      {K::OptionalText, R"({"a":null})", true, "absent"},
      {K::OptionalText, R"({"a":false})", false, "invalid type: boolean"},
      {K::Float, R"({"a":4})", true, "float:4.000000"},
      {K::Float, R"({"a":2.5})", true, "float:2.500000"},
      {K::Float, R"({})", false, "command cmd_x_test_name missing required key a"},
      {K::Float, R"({"a":null})", false, "invalid type: null"},
      {K::Float, R"({"a":"4"})", false, "invalid type: string"},
      {K::OptionalFloat, R"({"a":-1.25})", true, "float:-1.250000"},
      {K::OptionalFloat, R"({"a":null})", true, "absent"},
      {K::OptionalFloat, R"({})", true, "absent"},
      {K::OptionalFloat, R"({"a":[]})", false, "invalid type: sequence"},
      {K::OptionalCount, R"({"a":0})", true, "u64:0"},
      {K::OptionalCount, R"({"a":10000})", true, "u64:10000"},
      {K::OptionalCount, R"({})", true, "absent"},
      {K::OptionalCount, R"({"a":null})", true, "absent"},
      {K::OptionalCount, R"({"a":2.5})", false, "invalid type: floating point"},
      {K::OptionalCount, R"({"a":-3})", false, "invalid value: integer out of range, expected u64"},
      {K::SignedInteger, R"({"a":-1})", true, "i64:-1"},
      {K::SignedInteger, R"({"a":72.5})", false, "invalid type: floating point"},
      {K::SignedInteger, R"({"a":null})", false, "invalid type: null"},
      {K::SignedInteger, R"({"a":9223372036854775808})", false, "invalid value"},
      {K::UnsignedInteger, R"({"a":18446744073709551615})", true, "u64:18446744073709551615"},
      {K::UnsignedInteger, R"({"a":-1})", false, "invalid value"},
      {K::UnsignedInteger, R"({"a":1.0})", false, "invalid type: floating point"},
      {K::TextList, R"({"a":["x","y"]})", true, "list:x,y,"},
      {K::TextList, R"({"a":[]})", true, "list:"},
      {K::TextList, R"({"a":null})", false, "invalid type: null"},
      {K::TextList, R"({"a":["x",1]})", false, "invalid type: integer"},
      {K::ScaleEntry, R"({"a":{"device_id":"d","name":"n","port":"p"}})", true,
       "scale:d/9600/serial"},
      {K::ScaleEntry, R"({"a":["d","n","p",4800]})", true, "scale:d/4800/serial"},
      {K::ScaleEntry, R"({"a":{"deviceId":"d","name":"n","port":"p"}})", false,
       "missing field `device_id`"},
      {K::ScaleEntry, R"({"a":null})", false, "invalid type: null"},
      // Not an object at all: every argument is missing.
      {K::Text, R"([1,2])", false, "command cmd_x_test_name missing required key a"},
      {K::OptionalText, R"("x")", true, "absent"},
      {K::Text, R"(not json)", false, "command cmd_x_test_name missing required key a"},
  };
  // Every failure begins with this, whatever the kind, so the rows hold only what comes after it.
  const std::string prefix = "invalid args `a` for command `cmd_x_test_name`: ";
  for (const auto& c : cases) {
    const ArgRule rule[] = {{"a", c.kind}};
    auto got = decode_ui_args("cmd_x_test_name", rule, ui_args_from_json(c.args));
    if (c.ok) {
      // ASSERT and not EXPECT, because the next line reads the value; a failed row therefore ends
      // the whole table.
      ASSERT_TRUE(got) << c.args << ": " << got.error();
      EXPECT_EQ(show(got->at(0)), c.expect) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args << " gave " << show(got->at(0));
      EXPECT_TRUE(got.error().starts_with(prefix + c.expect)) << c.args << ": " << got.error();
    }
  }
}

TEST(UiArgs, BytesPayloadNamesTheFirstArgument) {
  // Two rules, but the error names just the first, since a bytes payload holds no named values and
  // decoding stops there.
  const ArgRule rule[] = {{"deviceId", K::Text}, {"wIn", K::OptionalFloat}};
  auto got = decode_ui_args("cmd_remove_printer", rule, BytesPayload{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `deviceId` for command `cmd_remove_printer`: command cmd_remove_printer "
            "expected a value for key deviceId but the IPC call used a bytes payload");
  // Without arguments nothing is looked at.
  EXPECT_TRUE(decode_ui_args("cmd_get_hub_info", {}, BytesPayload{}));
}

TEST(UiArgs, TheFirstFailureEndsDecodingAndNamesAreExact) {
  // Three required arguments, so each call below can show which one is reported when several are
  // wrong or missing.
  const ArgRule rule[] = {{"deviceId", K::Text}, {"wIn", K::Float}, {"hIn", K::Float}};
  // snake_case counts as missing; the later bad wIn is never looked at.
  auto got = decode_ui_args("cmd_get_paper_change_impact", rule,
                            ui_args_from_json(R"({"device_id":"x","wIn":"bad"})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `deviceId` for command `cmd_get_paper_change_impact`: command "
            "cmd_get_paper_change_impact missing required key deviceId");
  // Here deviceId and wIn are fine, so decoding gets as far as hIn. The additional key state
  // matches no rule and causes no error.
  auto no_h = decode_ui_args("cmd_get_paper_change_impact", rule,
                             ui_args_from_json(R"({"deviceId":"x","wIn":4,"state":1})"));
  ASSERT_FALSE(no_h);
  EXPECT_NE(no_h.error().find("missing required key hIn"), std::string::npos);
}

// Texts past their bound are refused naming the argument (or the scale entry's field) and the
// bound; at the bound they pass.
TEST(UiArgs, TextsAreBounded) {
  // Exactly at the bound of 8 and one past it, which pins the limit as inclusive.
  const std::string at(8, 'x');
  const std::string over(9, 'x');
  struct BoundCase {
    ArgKind kind;
    std::string args;
    const char* refusal;  // nullptr: accepted
  };
  // In a list the bound applies to each item, not to their sum: the short x passes and the long
  // second item is refused. For a scale entry the message names the field that is too long, while
  // the prefix still names the argument a.
  const BoundCase cases[] = {
      {K::Text, R"({"a":")" + at + R"("})", nullptr},
      {K::Text, R"({"a":")" + over + R"("})", "a 过长：最多 8 个字符"},
      {K::OptionalText, R"({"a":")" + over + R"("})", "a 过长：最多 8 个字符"},
      {K::TextList, R"({"a":["x",")" + over + R"("]})", "a 过长：最多 8 个字符"},
      {K::ScaleEntry, R"({"a":{"device_id":"d","name":")" + over + R"(","port":"p"}})",
       "name 过长：最多 8 个字符"},
      {K::ScaleEntry, R"({"a":{"device_id":"d","name":"n","port":")" + over + R"("}})",
       "port 过长：最多 8 个字符"},
      {K::ScaleEntry,
       R"({"a":{"device_id":"d","name":"n","port":"p","unit_hint":")" + over + R"("}})",
       "unit_hint 过长：最多 8 个字符"},
  };
  for (const BoundCase& c : cases) {
    // The third value is the bound for this argument and takes the place of the default one.
    const ArgRule rule[] = {{"a", c.kind, 8}};
    auto got = decode_ui_args("cmd_x", rule, ui_args_from_json(c.args));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error(), std::string("invalid args `a` for command `cmd_x`: ") + c.refusal);
    }
  }
  // Without a bound of its own an argument gets the one for names.
  const ArgRule name_only[] = {{"a", K::Text}};
  // 257 letters are past the default bound, so leaving out the third value does not mean unlimited
  // length.
  EXPECT_FALSE(decode_ui_args("cmd_x", name_only,
                              ui_args_from_json(R"({"a":")" + std::string(257, 'n') + R"("})")));
}

}  // namespace
}  // namespace hub::commands
