/*
 * Feeds request texts to the reader and compares the request, or the exact error text, that comes
 * out. read_request does the job in one call; read_request_head followed by build_request_params
 * does it in two, with the params left unbuilt in between. Positions are part of the compared
 * errors, so a change in where a fault is noticed shows up here just like a change of wording.
 */
#include "core/ws/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json_write.hpp"

namespace hub::ws {
namespace {

// Gives the params as JSON text, so that a table row can state them as a string. The word for
// absent params is no JSON, so it cannot be mixed up with a value: params of false give `false`.
std::string params_text(const Request& r) {
  return r.params ? base::dump_json(*r.params) : "(absent)";
}

TEST(ReadRequest, AcceptedForms) {
  struct Case {
    std::string text;
    std::string id, action;
    std::optional<std::string> token;
    std::string params;
  };
  // Two shapes are read: an object, with its members in any order and unknown ones ignored, and an
  // array of four in the order id, action, token, params. A null token or null params reads as
  // absent, while an empty id or action is accepted as it is.
  const Case cases[] = {
      {R"({"id":"1","action":"hub.info","extra":[1,{"a":null}]})", "1", "hub.info", {}, "(absent)"},
      {R"({"token":null,"params":null,"action":"hub.info","id":"1"})",
       "1",
       "hub.info",
       {},
       "(absent)"},
      {" \n\t{\"id\":\"\",\"action\":\"\",\"token\":\"t\"}\r\n ", "", "", "t", "(absent)"},
      {R"({"id":"7","action":"printer.print","params":{"copies":2,"device_id":"p1"}})",
       "7",
       "printer.print",
       {},
       R"({"copies":2,"device_id":"p1"})"},
      // Params of another kind are kept; the actions treat them as an object without members.
      {R"({"id":"7","action":"a","params":[1,"x"]})", "7", "a", {}, R"([1,"x"])"},
      {R"({"id":"7","action":"a","params":false})", "7", "a", {}, "false"},
      {R"(["1","hub.pair",null,{"code":"123456"}])", "1", "hub.pair", {}, R"({"code":"123456"})"},
      {R"(["1","hub.info","tok",null])", "1", "hub.info", "tok", "(absent)"},
      {R"({"id":"\u4e2d\"","action":"a"})", "中\"", "a", {}, "(absent)"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    // Must end the test on failure, since the lines below dereference r. The error is read only in
    // that case: gtest evaluates the streamed message just for a failed assertion.
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->action, c.action) << c.text;
    EXPECT_EQ(r->token, c.token) << c.text;
    EXPECT_EQ(params_text(*r), c.params) << c.text;
  }
}

TEST(ReadRequest, ErrorTexts) {
  // The outer object is one level and each array adds another, so the last of 127 opening brackets
  // is level 128. The params start at column 33, which puts that bracket at 33 + 126 = 159, the
  // column expected below.
  const std::string deep_params =
      R"({"id":"1","action":"a","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // One array fewer makes 127 levels, which must still be read; with the row for deep_params this
  // pins the limit from both sides.
  const std::string deep_enough =
      R"({"id":"1","action":"a","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
  ASSERT_TRUE(read_request(deep_enough));
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1, and the place depends on the fault: a missing field points at the start
  // of the object, a repeated one at its second key, a wrong type at the value. Input that breaks
  // off is reported one past its end, so the nine characters of `{"id":"1"` give column 10.
  const Case cases[] = {
      // Fields.
      {R"({"action":"hub.info"})", "missing field `id` at line 1 column 1"},
      {R"({})", "missing field `id` at line 1 column 1"},
      {R"({"id":"1"})", "missing field `action` at line 1 column 1"},
      {R"({"id":"1","id":"2","action":"a"})", "duplicate field `id` at line 1 column 11"},
      // The first fault ends the read: a wrong first value is reported before the repeat.
      {R"({"id":null,"id":"2","action":"a"})",
       "invalid type: null, expected a string at line 1 column 7"},
      {R"({"id":"1","action":"a","params":null,"params":{}})",
       "duplicate field `params` at line 1 column 38"},
      {R"({"id":"1","action":"a","token":null,"token":null})",
       "duplicate field `token` at line 1 column 37"},
      // Wrong types: never converted.
      {R"({"id":1,"action":"a"})", "invalid type: integer, expected a string at line 1 column 7"},
      {R"({"id":"1","action":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"id":"1","action":true})",
       "invalid type: boolean, expected a string at line 1 column 20"},
      {R"({"id":"1","action":"a","token":5.5})",
       "invalid type: floating point, expected a string at line 1 column 32"},
      {R"({"id":{},"action":"a"})", "invalid type: map, expected a string at line 1 column 7"},
      {R"("hub.info")", "invalid type: string, expected struct Request at line 1 column 1"},
      {R"(  null)", "invalid type: null, expected struct Request at line 1 column 3"},
      {R"(42)", "invalid type: integer, expected struct Request at line 1 column 1"},
      // Positional form.
      {R"(["1","hub.info"])",
       "invalid length 2, expected struct Request with 4 elements at line 1 column 1"},
      {R"(["1","hub.info",null])",
       "invalid length 3, expected struct Request with 4 elements at line 1 column 1"},
      {R"([])", "invalid length 0, expected struct Request with 4 elements at line 1 column 1"},
      {R"(["1","hub.info",null,null,{}])", "trailing characters at line 1 column 27"},
      {R"([1,"hub.info"])", "invalid type: integer, expected a string at line 1 column 2"},
      // Trailing text and syntax.
      {R"({"id":"1","action":"a"}{"id":"2","action":"b"})",
       "trailing characters at line 1 column 24"},
      {"{\"id\":\"1\",\"action\":\"a\"}\n x", "trailing characters at line 2 column 2"},
      {R"({"id":"1","action":"a",})", "trailing comma at line 1 column 24"},
      {R"({"id":"1")", "EOF while parsing an object at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {deep_params, "recursion limit exceeded at line 1 column 159"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// Error texts reach logs and replies: they must not carry what the client sent.
TEST(ReadRequest, ErrorTextsNeverQuoteTheInput) {
  const std::string token = "Tk9secretZq";
  // The marker sits at a different kind of fault from row to row: a wrong type, a bad escape, a
  // raw line break, a missing end, trailing text, bare text in place of a value, a byte that is
  // not UTF-8.
  const std::string texts[] = {
      R"({"id":"1","action":"a","token":[")" + token + R"("]})",
      R"({"id":")" + token + R"(","action":"a","token":")" + token + R"(\q"})",
      R"({"id":"1","action":"a","token":")" + token + "\n\"}",
      R"({"id":"1","action":"a","token":")" + token,
      R"({"id":"1","action":"a","token":")" + token + R"("} )" + token,
      R"({")" + token + R"(":"1"})",
      R"({"id":"1","action":")" + token + R"(","token":)" + token + "}",
      "[\"" + token + "\"]",
      token,
      R"({"id":"1","action":"a","token":")" + token + "\xff\"}",
      R"({"id":"1","action":"a","token":")" + token + R"(\ud800"})",
      R"({"id":"1","action":"a","params":{")" + token + R"(":)" + token + "}}",
  };
  for (const std::string& text : texts) {
    auto r = read_request(text);
    ASSERT_FALSE(r) << text;
    const std::string error = r.error().text();
    // Two fragments are searched for, so an error that quoted only the start or only the middle of
    // the marker is caught too.
    EXPECT_EQ(error.find("Tk9"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
}

// The params wait as their text until they are built, within a budget, into what read_request
// gives.
TEST(ReadRequestHead, ParamsWaitAsTheirTextUntilBuilt) {
  struct Case {
    std::string text;
    std::string source;  // empty for a scalar or no params
    std::string built;
    std::string refused;  // with a budget of 16 bytes of structure
  };
  // Refusals give the column in the whole message, not in the params text set aside: `[1]` in the
  // array row begins at column 17, after two extra spaces. Null params need no building, so they
  // pass even the small budget.
  const Case cases[] = {
      {R"({"id":"1","action":"a","params":{"x":[1,2]},"extra":[[]]})", R"({"x":[1,2]})",
       R"({"x":[1,2]})", "memory limit exceeded at line 1 column 33"},
      {R"(["1","a",null,  [1]])", "[1]", "[1]", "memory limit exceeded at line 1 column 17"},
      {R"({"id":"1","action":"a","params":"s"})", "", R"("s")",
       "memory limit exceeded at line 1 column 33"},
      {R"({"id":"1","action":"a","params":null})", "", "(absent)", ""},
  };
  for (const auto& c : cases) {
    auto head = read_request_head(c.text);
    ASSERT_TRUE(head) << c.text << ": " << head.error().text();
    EXPECT_FALSE(head->request.params) << c.text;
    EXPECT_EQ(head->params ? head->params->source : "", c.source) << c.text;
    base::JsonBudget enough(base::JsonBudget::kUnlimited);
    ASSERT_TRUE(build_request_params(*head, enough)) << c.text;
    EXPECT_EQ(params_text(head->request), c.built) << c.text;

    // Needs a fresh head, because the build above has already filled in the request of the first
    // one.
    auto again = read_request_head(c.text);
    base::JsonBudget little(base::JsonBudget::kUnlimited, 16);
    auto r = build_request_params(*again, little);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.refused) << c.text;
  }
}

}  // namespace
}  // namespace hub::ws
