#include "core/vision/outbox_record.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "testing/record_outcome.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;

std::string round_trip(std::string_view line) {
  return testing::read_outcome(deserialize_outbox_entry, line, serialize_outbox_entry);
}

TEST(SerializeOutboxEntry, ExactText) {
  struct Case {
    OutboxEntry entry;
    std::string text;
  };
  const Case cases[] = {
      {{"evt-1-c0ffee",
        json{{"event_id", "evt-1"}, {"camera_id", "cam-2"}},
        "kf-evt-1.jpg",
        {{"before", "kf-evt-1-before.jpg"}, {"onset", "kf-evt-1-onset.jpg"}},
        "2024-05-01T08:15:30.120+00:00",
        3},
       R"({"entry_id":"evt-1-c0ffee","payload":{"camera_id":"cam-2","event_id":"evt-1"},)"
       R"("keyframe_file":"kf-evt-1.jpg","extra_keyframes":[{"role":"before",)"
       R"("file":"kf-evt-1-before.jpg"},{"role":"onset","file":"kf-evt-1-onset.jpg"}],)"
       R"("enqueued_at":"2024-05-01T08:15:30.120+00:00","attempts":3})"},
      // No key frame: null, and the empty list is written all the same.
      {{"unknown-1", json(nullptr), std::nullopt, {}, "2024-05-01T08:15:30+00:00", 0},
       R"({"entry_id":"unknown-1","payload":null,"keyframe_file":null,"extra_keyframes":[],)"
       R"("enqueued_at":"2024-05-01T08:15:30+00:00","attempts":0})"},
      // Payload numbers and nesting: keys sorted at every level, floats keep a point.
      {{"e",
        json::parse(R"({"z":{"b":[1.0,-2,18446744073709551615,0.5e-7],"a":true},"a":{}})"),
        std::nullopt,
        {},
        "t",
        4294967295u},
       R"({"entry_id":"e","payload":{"a":{},"z":{"a":true,"b":[1.0,-2,18446744073709551615,)"
       R"(5.0e-8]}},"keyframe_file":null,"extra_keyframes":[],"enqueued_at":"t",)"
       R"("attempts":4294967295})"},
      // Escapes: quote, backslash, the five short forms, \u00xx for other controls; DEL,
      // U+2028 and other non-ASCII text unchanged.
      {{"\"\\\b\t\n\f\r\x01\x1f\x7f",
        json{{"k\n", "\xe4\xb8\xad\xe2\x80\xa8"}},
        "kf-\xe4\xb8\xad.jpg",
        {{"r\"", "f\\"}},
        "",
        1},
       "{\"entry_id\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\",\"payload\":{\"k\\n\":"
       "\"\xe4\xb8\xad\xe2\x80\xa8\"},\"keyframe_file\":\"kf-\xe4\xb8\xad.jpg\","
       "\"extra_keyframes\":[{\"role\":\"r\\\"\",\"file\":\"f\\\\\"}],\"enqueued_at\":\"\","
       "\"attempts\":1}"},
  };
  for (const Case& c : cases) {
    const std::string text = serialize_outbox_entry(c.entry);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = deserialize_outbox_entry(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.entry);
  }
  EXPECT_EQ(serialize_extra_keyframe({"onset", "kf-e-onset.jpg"}),
            R"({"role":"onset","file":"kf-e-onset.jpg"})");
}

TEST(DeserializeOutboxEntry, LinesAsWrittenBack) {
  struct Case {
    std::string line;
    std::string written;
  };
  const std::string tail = R"("enqueued_at":"t","attempts":0})";
  const Case cases[] = {
      // Missing and null keyframe_file both read as none and are written as null.
      {R"({"entry_id":"a","payload":{},)" + tail,
       R"({"entry_id":"a","payload":{},"keyframe_file":null,"extra_keyframes":[],)" + tail},
      {R"({"entry_id":"a","payload":{},"keyframe_file":null,)" + tail,
       R"({"entry_id":"a","payload":{},"keyframe_file":null,"extra_keyframes":[],)" + tail},
      // Members in any order; an unknown member, whatever it holds, is gone after the write.
      {R"({"attempts":0,"zz":{"deep":[1,{"x":null}]},"enqueued_at":"t","payload":7,)"
       R"("extra_keyframes":[{"file":"f","role":"r","note":1}],"entry_id":"a"})",
       R"({"entry_id":"a","payload":7,"keyframe_file":null,"extra_keyframes":[{"role":"r",)"
       R"("file":"f"}],)" +
           tail},
      // Payload objects come out sorted; a repeated payload key keeps the later value.
      {R"({"entry_id":"a","payload":{"b":1,"a":{"y":1,"x":2,"y":3}},)" + tail,
       R"({"entry_id":"a","payload":{"a":{"x":2,"y":3},"b":1},"keyframe_file":null,)"
       R"("extra_keyframes":[],)" +
           tail},
      // Whitespace around the record, a carriage return included.
      {" \t\n"
       R"({"entry_id":"a","payload":null,)" +
           tail + "\r\n",
       R"({"entry_id":"a","payload":null,"keyframe_file":null,"extra_keyframes":[],)" + tail},
      {R"({"entry_id":"a","payload":[],"enqueued_at":"t","attempts":4294967295})",
       R"({"entry_id":"a","payload":[],"keyframe_file":null,"extra_keyframes":[],)"
       R"("enqueued_at":"t","attempts":4294967295})"},
      // The positional form, nested key frames in either form.
      {R"(["a",{"k":1},"kf.jpg",[["r","f"],{"role":"s","file":"g"}],"t",2])",
       R"({"entry_id":"a","payload":{"k":1},"keyframe_file":"kf.jpg","extra_keyframes":[)"
       R"({"role":"r","file":"f"},{"role":"s","file":"g"}],"enqueued_at":"t","attempts":2})"},
      {R"(["a",null,null,[],"t",0])",
       R"({"entry_id":"a","payload":null,"keyframe_file":null,"extra_keyframes":[],)" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.line), c.written) << c.line;
}

TEST(DeserializeOutboxEntry, ErrorTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      // Repeated keys, even with equal values.
      {R"({"entry_id":"a","entry_id":"a","payload":1,"enqueued_at":"t","attempts":0})",
       "duplicate field `entry_id` at line 1 column 17"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":0,"payload":1})",
       "duplicate field `payload` at line 1 column 60"},
      // Missing keys: the first missing in declaration order is named.
      {R"({"payload":1,"enqueued_at":"t"})", "missing field `entry_id` at line 1 column 1"},
      {R"({"entry_id":"a","enqueued_at":"t","attempts":0})",
       "missing field `payload` at line 1 column 1"},
      {R"({"entry_id":"a","payload":1,"attempts":0})",
       "missing field `enqueued_at` at line 1 column 1"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t"})",
       "missing field `attempts` at line 1 column 1"},
      // Wrong types, null for a defaulted key among them.
      {R"({"entry_id":null,"payload":1,"enqueued_at":"t","attempts":0})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"entry_id":"a","payload":1,"extra_keyframes":null,"enqueued_at":"t","attempts":0})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {R"({"entry_id":"a","payload":1,"keyframe_file":7,"enqueued_at":"t","attempts":0})",
       "invalid type: integer, expected a string at line 1 column 45"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":null})",
       "invalid type: null, expected u32 at line 1 column 58"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":"0"})",
       "invalid type: string, expected u32 at line 1 column 58"},
      // u32: digits only, within the width.
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":4294967296})",
       "invalid value: integer out of range, expected u32 at line 1 column 58"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":-1})",
       "invalid value: integer out of range, expected u32 at line 1 column 58"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":1.0})",
       "invalid type: floating point, expected u32 at line 1 column 58"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":1e0})",
       "invalid type: floating point, expected u32 at line 1 column 58"},
      // One bad key frame spoils the whole entry.
      {R"({"entry_id":"a","payload":1,"extra_keyframes":[{"role":"r","file":"f"},{"role":"s"}],)"
       R"("enqueued_at":"t","attempts":0})",
       "missing field `file` at line 1 column 72"},
      {R"({"entry_id":"a","payload":1,"extra_keyframes":["f"],"enqueued_at":"t","attempts":0})",
       "invalid type: string, expected struct ExtraKeyframe at line 1 column 48"},
      // Not an object, not JSON, or more than one record.
      {R"("entry")", "invalid type: string, expected struct OutboxEntry at line 1 column 1"},
      {"null", "invalid type: null, expected struct OutboxEntry at line 1 column 1"},
      {R"({"entry_id":"a","payload":)", "EOF while parsing a value at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"entry_id":"a","payload":1,"enqueued_at":"t","attempts":0}{"entry_id":"b"})",
       "trailing characters at line 1 column 60"},
      // The positional form: keyframe_file must be given; no element beyond the six.
      {R"(["a",{}])",
       "invalid length 2, expected struct OutboxEntry with 6 elements at line 1 column 1"},
      {R"(["a",{},null])",
       "invalid length 3, expected struct OutboxEntry with 6 elements at line 1 column 1"},
      {R"(["a",{},null,[],"t",0,0])", "trailing characters at line 1 column 23"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_outbox_entry(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().text(), c.error) << c.line;
  }
}

TEST(DeserializeOutboxEntry, PayloadDepth) {
  // The entry is level 1: the payload may open 126 more levels; a skipped member any number.
  auto with_payload = [](const std::string& payload) {
    return R"({"entry_id":"a","enqueued_at":"t","attempts":0,"payload":)" + payload + "}";
  };
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(deserialize_outbox_entry(with_payload(nest(126))).has_value());
  auto deep = deserialize_outbox_entry(with_payload(nest(127)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 184");
  EXPECT_TRUE(deserialize_outbox_entry(with_payload("1,\"skipped\":" + nest(1000))).has_value());
}

TEST(DeserializeExtraKeyframe, Forms) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"file":"f","role":"r"})", R"({"role":"r","file":"f"})"},
      {R"(["r","f"])", R"({"role":"r","file":"f"})"},
      {R"({"role":"r"})", "missing field `file` at line 1 column 1"},
      {R"({"role":"r","file":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"role":"r","file":"f","role":"r"})", "duplicate field `role` at line 1 column 24"},
      {R"(["r"])",
       "invalid length 1, expected struct ExtraKeyframe with 2 elements at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::read_outcome(deserialize_extra_keyframe, c.text, serialize_extra_keyframe),
              c.outcome)
        << c.text;
  }
}

TEST(DeserializeStringList, PauseList) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
    std::string error;  // empty: reads as list
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {" [\"cam-1|pack_check\", \"cam-2|\xe4\xb8\xad\"]\n",
       {"cam-1|pack_check", "cam-2|\xe4\xb8\xad"},
       ""},
      {R"(["a","a"])", {"a", "a"}, ""},
      {R"(["a",1])", {}, "invalid type: integer, expected a string at line 1 column 6"},
      {R"(["a",null])", {}, "invalid type: null, expected a string at line 1 column 6"},
      {R"({"a":"b"})", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", {}, "invalid type: null, expected a sequence at line 1 column 1"},
      {R"(["a"])"
       " x",
       {},
       "trailing characters at line 1 column 7"},
      {R"(["a")", {}, "EOF while parsing a list at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_string_list(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.list);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(OutboxNames, EntryIdAndKeyframeFiles) {
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    json payload;
    std::string event_id;
  };
  const Case cases[] = {
      {json{{"event_id", "evt-9"}, {"kind", "x"}}, "evt-9"},
      {json{{"event_id", ""}}, ""},
      {json{{"event_id", 17}}, "unknown"},
      {json{{"event_id", nullptr}}, "unknown"},
      {json{{"id", "evt-9"}}, "unknown"},
      {json::array({"event_id", "evt-9"}), "unknown"},
      {json(nullptr), "unknown"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    EXPECT_EQ(outbox_event_id(c.payload), c.event_id);
    const std::string id = new_outbox_entry_id(c.payload);
    ASSERT_EQ(id.size(), c.event_id.size() + 37) << id;
    EXPECT_EQ(id.substr(0, c.event_id.size() + 1), c.event_id + "-");
    EXPECT_TRUE(std::regex_match(id.substr(c.event_id.size() + 1), uuid_v4)) << id;
    ids.insert(id.substr(c.event_id.size() + 1));
  }
  EXPECT_EQ(ids.size(), std::size(cases));
  EXPECT_EQ(keyframe_file_name("evt-9"), "kf-evt-9.jpg");
  EXPECT_EQ(extra_keyframe_file_name("evt-9", "onset"), "kf-evt-9-onset.jpg");
}

}  // namespace
}  // namespace hub::vision
