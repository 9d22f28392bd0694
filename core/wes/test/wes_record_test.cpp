#include "core/wes/wes_record.hpp"

#include <gtest/gtest.h>

#include "testing/record_outcome.hpp"

namespace hub::wes {
namespace {

using Case = testing::OutcomeCase;
using testing::read_outcome;

TEST(StoredWesEventForm, ReadAndWrittenBack) {
  const std::string tail = R"("occurred_at":"t","organization_id":"o"})";
  const Case cases[] = {
      // No payload reads as null; no job_id as none, which the writer leaves out.
      {R"({"device_id":"d","device_seq":1,"event_code":"accepted",)" + tail,
       R"({"device_id":"d","device_seq":1,"event_code":"accepted","payload":null,)" + tail},
      {R"({"device_id":"d","device_seq":1,"job_id":null,"event_code":"x","payload":null,)" + tail,
       R"({"device_id":"d","device_seq":1,"event_code":"x","payload":null,)" + tail},
      // Any event code reads; payload objects sorted, the later of a repeated key kept.
      {R"({"organization_id":"o","occurred_at":"t","payload":{"w":{"b":2,"a":1},"w":{"c":3},)"
       R"("n":[1.5,-0]},"event_code":"Nope","job_id":"j","device_seq":18446744073709551615,)"
       R"("device_id":"\u0064"})",
       R"({"device_id":"d","device_seq":18446744073709551615,"job_id":"j","event_code":"Nope",)"
       R"("payload":{"n":[1.5,0],"w":{"c":3}},)" +
           tail},
      {R"(["d",2,null,"progress",[true],"t","o"])",
       R"({"device_id":"d","device_seq":2,"event_code":"progress","payload":[true],)" + tail},
      {R"(["d",2,null,"progress"])",
       "invalid length 4, expected struct StoredWesEvent with 7 "
       "elements at line 1 column 1"},
      {R"({"device_seq":1,"event_code":"x",)" + tail,
       "missing field `device_id` at line 1 column 1"},
      {R"({"device_id":"d","event_code":"x",)" + tail,
       "missing field `device_seq` at line 1 column 1"},
      {R"({"device_id":"d","device_seq":1,"event_code":"x","occurred_at":"t"})",
       "missing field `organization_id` at line 1 column 1"},
      {R"({"device_id":"d","device_seq":-1})",
       "invalid value: integer out of range, expected u64 at line 1 column 31"},
      {R"({"device_id":"d","device_id":"d"})", "duplicate field `device_id` at line 1 column 18"},
      {R"({"device_id":"d","job_id":5})",
       "invalid type: integer, expected a string at line 1 column 27"},
      {R"({"device_id":"d","event_code":null})",
       "invalid type: null, expected a string at line 1 column 31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_stored_wes_event, c.text), c.outcome) << c.text;
  }
}

TEST(WesOutboxStateForm, ReadAndWrittenBack) {
  const Case cases[] = {
      {"{}", R"({"next_seq_by_device":{}})"},
      // Device ids sorted by byte; a repeated id keeps its later number.
      {R"({"next_seq_by_device":{"dev-b":2,"dev-a":9,"dev-b":5,"Dev-c":18446744073709551615}})",
       R"({"next_seq_by_device":{"Dev-c":18446744073709551615,"dev-a":9,"dev-b":5}})"},
      {"{\n  \"next_seq_by_device\": {\n    \"d\": 7\n  }\n}", R"({"next_seq_by_device":{"d":7}})"},
      {R"({"next_seq_by_device":{"d":-1}})",
       "invalid value: integer out of range, expected u64 at line 1 column 28"},
      {R"({"next_seq_by_device":{"d":1.5}})",
       "invalid type: floating point, expected u64 at line 1 column 28"},
      {R"({"next_seq_by_device":{"d":null}})",
       "invalid type: null, expected u64 at line 1 column 28"},
      {R"({"next_seq_by_device":null})", "invalid type: null, expected a map at line 1 column 23"},
      {R"({"next_seq_by_device":["d",1]})",
       "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"next_seq_by_device":{},"next_seq_by_device":{}})",
       "duplicate field `next_seq_by_device` at line 1 column 26"},
      {R"([{"d":1}])", R"({"next_seq_by_device":{"d":1}})"},
      {R"([{"d":1},2])", "trailing characters at line 1 column 10"},
      {R"("state")", "invalid type: string, expected struct WesOutboxState at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_wes_outbox_state, c.text), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace hub::wes
