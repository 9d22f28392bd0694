#include "core/diag/diag_record.hpp"

#include <gtest/gtest.h>

#include "testing/record_outcome.hpp"

namespace hub::diag {
namespace {

using Case = testing::OutcomeCase;
using testing::read_outcome;

const std::string kTail = R"("hub_version":"0.1.14","brand":"acme","os":"linux"})";
const std::string kHead = R"({"seq":1,"occurred_at":"2026-03-01T08:15:30.123Z","level":"error",)"
                          R"("step":"print","message":"m",)";

TEST(StoredDiagEventForm, ReadAndWrittenBack) {
  const Case cases[] = {
      // Absent optionals are left out when written; null reads as absent.
      {kHead + kTail, kHead + kTail},
      {kHead + R"("error_code":null,"device_id":null,"job_id":null,"printer":null,)" + kTail,
       kHead + kTail},
      // Every member, in any order on reading, in field order when written.
      {R"({"os":"linux","brand":"acme","hub_version":"0.1.14","printer":{"connection":"usb",)"
       R"("model":"ZD421","name":"Zebra"},"job_id":"j-1","device_id":"p-1","message":"\u65ad",)"
       R"("error_code":"PRINT_FAILED","step":"print","level":"warning",)"
       R"("occurred_at":"t","seq":18446744073709551615})",
       R"({"seq":18446744073709551615,"occurred_at":"t","level":"warning","step":"print",)"
       R"("error_code":"PRINT_FAILED","message":"断","device_id":"p-1","job_id":"j-1",)"
       R"("printer":{"name":"Zebra","model":"ZD421","connection":"usb"},)" +
           kTail},
      // A printer with only its name; the level is any text on reading.
      {R"({"seq":2,"occurred_at":"t","level":"debug","step":"s","message":"",)"
       R"("printer":{"name":"P"},"extra":[1,{"a":2}],)" +
           kTail,
       R"({"seq":2,"occurred_at":"t","level":"debug","step":"s","message":"",)"
       R"("printer":{"name":"P"},)" +
           kTail},
      // The positional form of the whole event and of its printer.
      {R"([3,"t","error","s",null,"m",null,"j",["P",null,"net"],"v","b","o"])",
       R"({"seq":3,"occurred_at":"t","level":"error","step":"s","message":"m","job_id":"j",)"
       R"("printer":{"name":"P","connection":"net"},"hub_version":"v","brand":"b","os":"o"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_stored_diag_event, c.text), c.outcome) << c.text;
  }
}

TEST(StoredDiagEventForm, ErrorTexts) {
  const std::string no_brand = kHead + R"("hub_version":"v","os":"o"})";
  const Case cases[] = {
      {kHead + R"("brand":"b","os":"o"})", "missing field `hub_version` at line 1 column 1"},
      {no_brand, "missing field `brand` at line 1 column 1"},
      {kHead + R"("hub_version":"v","brand":"b"})", "missing field `os` at line 1 column 1"},
      {R"({"seq":1,"seq":1})", "duplicate field `seq` at line 1 column 10"},
      {R"({"seq":"1"})", "invalid type: string, expected u64 at line 1 column 8"},
      {R"({"seq":1.0})", "invalid type: floating point, expected u64 at line 1 column 8"},
      {R"({"seq":-1})", "invalid value: integer out of range, expected u64 at line 1 column 8"},
      {R"({"seq":18446744073709551616})", "number out of range at line 1 column 8"},
      {R"({"seq":1,"level":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"seq":1,"error_code":3})",
       "invalid type: integer, expected a string at line 1 column 23"},
      {kHead + R"("printer":{},)" + kTail, "missing field `name` at line 1 column 106"},
      {kHead + R"("printer":"P",)" + kTail,
       "invalid type: string, expected struct PrinterSnapshot at line 1 column 106"},
      {kHead + kTail + "\n" + kHead + kTail, "trailing characters at line 2 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_stored_diag_event, c.text), c.outcome) << c.text;
  }
}

TEST(PrinterSnapshotForm, ReadAndErrors) {
  const Case cases[] = {
      {R"({"name":"P"})", R"({"name":"P"})"},
      {R"({"model":null,"name":"P","connection":"usb"})", R"({"name":"P","connection":"usb"})"},
      {R"({})", "missing field `name` at line 1 column 1"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"name":"P","name":"Q"})", "duplicate field `name` at line 1 column 13"},
      {R"(["P","M","C","X"])", "trailing characters at line 1 column 14"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_printer_snapshot, c.text), c.outcome) << c.text;
  }
}

TEST(DiagStateFileForm, ReadAndErrors) {
  const Case cases[] = {
      {"{}", R"({"next_seq":0,"daily":[]})"},
      {R"({"daily":[{"date":"2026-03-01","device_key":"p-1","ok":5,"failed":0},)"
       R"(["2026-03-02","p-2",1,2]],"next_seq":42})",
       R"({"next_seq":42,"daily":[{"date":"2026-03-01","device_key":"p-1","ok":5,"failed":0},)"
       R"({"date":"2026-03-02","device_key":"p-2","ok":1,"failed":2}]})"},
      {"{\n  \"next_seq\": 7,\n  \"daily\": []\n}", R"({"next_seq":7,"daily":[]})"},
      {R"({"daily":null})", "invalid type: null, expected a sequence at line 1 column 10"},
      {R"({"next_seq":null})", "invalid type: null, expected u64 at line 1 column 13"},
      {R"({"daily":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      // One bad row makes the whole file unreadable.
      {"{\"daily\":[\n{\"date\":\"d\",\"device_key\":\"k\",\"ok\":1,\"failed\":1},\n"
       "{\"date\":\"d\",\"device_key\":\"k\",\"ok\":1}]}",
       "missing field `failed` at line 3 column 1"},
      {R"({"daily":[{"date":"d","device_key":"k","ok":1,"failed":-2}]})",
       "invalid value: integer out of range, expected u64 at line 1 column 56"},
      {R"({"next_seq":1,"next_seq":1})", "duplicate field `next_seq` at line 1 column 15"},
      {R"([])", R"({"next_seq":0,"daily":[]})"},
      {R"([])"
       "[]",
       "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_diag_state_file, c.text), c.outcome) << c.text;
  }
}

TEST(DiagDailyCountsForm, ReadAndErrors) {
  const Case cases[] = {
      {R"({"failed":2,"ok":1,"device_key":"k","date":"2026-03-01"})",
       R"({"date":"2026-03-01","device_key":"k","ok":1,"failed":2})"},
      {R"({"date":"d","device_key":"k","ok":1})", "missing field `failed` at line 1 column 1"},
      {R"({"ok":1})", "missing field `date` at line 1 column 1"},
      {R"({"date":"d","device_key":"k","ok":1,"failed":1e3})",
       "invalid type: floating point, expected u64 at line 1 column 46"},
      {R"({"date":"d","device_key":"k","ok":1,"failed":1,"ok":1})",
       "duplicate field `ok` at line 1 column 48"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(deserialize_diag_daily_counts, c.text), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace hub::diag
