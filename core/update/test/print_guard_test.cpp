/*
 * Tests how the guard decides from hub.log lines whether a print is under way or has just
 * happened. Sample lines are built from the same patterns the print code logs with and dated
 * relative to a fixed moment, then handed to the guard as a log tail. Further tests cover the job
 * keys that pair an opening line with its closing line, the parsing of line times, and the entry
 * point that combines the last print event with the file on disk.
 */
#include "core/update/print_guard.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/base/log.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/print/print_markers.hpp"
#include "core/print/test_print_markers.hpp"
#include "testing/temp_env.hpp"

namespace hub::update {
namespace {

using namespace std::chrono;

// A local time without a zone, 2025-05-01 10:15:30, so results do not depend on the machine's zone
// or the current time.
const local_seconds kNow = local_days{year{2025} / 5 / 1} + 10h + 15min + 30s;

// A hub.log line written `age` seconds before kNow.
std::string line(int age, std::string_view message) {
  // An age of 119 gives 10:13:31 on the same day; a negative age gives a time after kNow.
  const local_seconds at = kNow - seconds{age};
  const auto day = floor<days>(at);
  const year_month_day d{day};
  const hh_mm_ss t{at - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}  INFO {}", int{d.year()},
                     unsigned{d.month()}, unsigned{d.day()}, t.hours().count(), t.minutes().count(),
                     t.seconds().count(), message);
}

template <typename... A>
std::string msg(std::string_view format, A&&... args) {
  // The pattern arrives as an argument, so fmt cannot check it at compile time; fmt::runtime
  // defers that to the call, where a pattern and arguments that do not fit throw.
  return fmt::format(fmt::runtime(format), std::forward<A>(args)...);
}

// The opening and the failure line share the job id a1, and that id is what pairs them.
const std::string kLabelOpen = msg(print::kLabelJobReceivedLog, "a1", "Zebra", "usb:1", 1, 10);
const std::string kLabelFailed = msg(print::kLabelJobFailedLog, "a1", "Zebra", "PRINTER_OFFLINE");
const std::string kTestOpen = msg(print::kTestPrintStartLog, "Zebra");
const std::string kTestSent = msg(print::kTestPrintSentLog, "Zebra");
const std::string kCloudClaim = msg(cloud::kClaimedLog, "42");
const std::string kCloudPrinted = msg(cloud::kLabelPrintedLog, "42");

TEST(PrintGuard, LogPasses) {
  // Two limits are probed on both sides. A finished print counts as recent up to and including 120
  // s, and a job without a closing line counts as open up to and including 600 s. The other rows
  // use ages such as 200 or 300 s, past the first limit but within the second, so that only the
  // open job can make them busy.
  const struct {
    const char* name;
    // Oldest line first. Order counts: a closing line that stands before the opening one does not
    // close it.
    std::vector<std::string> tail;
    bool busy;
  } cases[] = {
      {"empty tail", {}, false},
      {"recent print at 119 s", {line(119, kCloudPrinted)}, true},
      {"recent print at 120 s", {line(120, kCloudPrinted)}, true},
      {"recent print at 121 s", {line(121, kCloudPrinted)}, false},
      {"recent print in the future", {line(-5, kCloudPrinted)}, false},
      {"success line alone 60 s ago",
       {line(60, msg(print::kLabelJobPrintedLog, "a1", "Z"))},
       false},
      {"open job 300 s ago", {line(300, kLabelOpen)}, true},
      {"open job 600 s ago", {line(600, kLabelOpen)}, true},
      {"open job 601 s ago", {line(601, kLabelOpen)}, false},
      {"open job 700 s ago", {line(700, kLabelOpen)}, false},
      {"open job with an unreadable time", {"2025-05-01 xx:15:30  INFO " + kLabelOpen}, true},
      {"open job in the future", {line(-30, kLabelOpen)}, true},
      {"opened then failed (key ends at the full-width comma)",
       {line(300, kLabelOpen), line(299, kLabelFailed)},
       false},
      {"opened then failed, both 10 s ago", {line(10, kLabelOpen), line(10, kLabelFailed)}, false},
      {"close before open keeps it open", {line(300, kLabelFailed), line(299, kLabelOpen)}, true},
      {"document job opened",
       {line(200, msg(print::kDocumentJobReceivedLog, "P", "spooler:P", "d7", "f.pdf", 5, 1, "A4",
                      "off"))},
       true},
      {"document job opened and closed",
       {line(200, msg(print::kDocumentJobReceivedLog, "P", "spooler:P", "d7", "f.pdf", 5, 1, "A4",
                      "off")),
        line(199, msg(print::kDocumentJobPrintedLog, "d7", "P"))},
       false},
      {"test print opened and sent 200 s ago", {line(200, kTestOpen), line(200, kTestSent)}, false},
      {"test print opened 200 s ago", {line(200, kTestOpen)}, true},
      {"test print sent 60 s ago", {line(60, kTestSent)}, true},
      {"document test print timed out",
       {line(200, msg(print::kDocumentTestPrintStartLog, "A4")),
        line(150, msg(print::kDocumentTestPrintTimeoutLog, "A4"))},
       false},
      {"cloud job claimed and printed", {line(200, kCloudClaim), line(200, kCloudPrinted)}, false},
      {"cloud job claimed", {line(200, kCloudClaim)}, true},
      {"cloud job claimed then unconfirmed",
       {line(200, kCloudClaim), line(150, msg(cloud::kLabelUnconfirmedLog, "42", "q"))},
       false},
      {"cloud document claimed then failed",
       {line(200, kCloudClaim), line(150, msg(cloud::kDocumentPrintFailedLog, "42", "e"))},
       false},
      {"another cloud job's end",
       {line(200, kCloudClaim), line(150, msg(cloud::kLabelPrintedLog, "43"))},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(log_shows_print_activity(c.tail, kNow), c.busy) << c.name;
}

// Every print path's opening line opens its job and its closing lines close it: the guard reads
// the very patterns the writers format.
TEST(PrintGuard, EachWritersLinesOpenAndCloseTheirJob) {
  struct Job {
    std::string open;
    // Alternative endings, each tried alone after the opening line; they are not a sequence.
    std::vector<std::string> closes;
  };
  const Job jobs[] = {
      {kLabelOpen,
       {kLabelFailed, msg(print::kLabelJobPrintedLog, "a1", "Z"),
        msg(print::kLabelJobSpooledLog, "a1", "Z")}},
      {msg(print::kDocumentJobReceivedLog, "P", "spooler:P", "a1", "f.pdf", 5, 1, "A4", "off"),
       {msg(print::kDocumentJobPrintedLog, "a1", "P"),
        msg(print::kDocumentJobFailedLog, "a1", "P", "e")}},
      {kTestOpen,
       {kTestSent, msg(print::kTestPrintTimeoutLog, "Zebra"),
        msg(print::kTestPrintFailedLog, "Zebra", "e")}},
      {msg(print::kDocumentTestPrintStartLog, "A4"),
       {msg(print::kDocumentTestPrintSentLog, "A4"), msg(print::kDocumentTestPrintTimeoutLog, "A4"),
        msg(print::kDocumentTestPrintFailedLog, "A4", "e")}},
      {kCloudClaim,
       {kCloudPrinted, msg(cloud::kLabelPrintFailedLog, "42", "e"),
        msg(cloud::kLabelUnconfirmedLog, "42", "e"), msg(cloud::kDocumentPrintedLog, "42"),
        msg(cloud::kDocumentPrintFailedLog, "42", "e"), msg(cloud::kClaimFailedLog, "42", "e"),
        msg(cloud::kWriteBackFailedLog, "42", "e"), msg(cloud::kJobFailedLog, "42", "e")}},
  };
  for (const Job& job : jobs) {
    // At 300 s the line is too old to be a recent print, so a busy answer proves that the line was
    // read as an open job.
    EXPECT_TRUE(log_shows_print_activity(std::vector{line(300, job.open)}, kNow)) << job.open;
    for (const std::string& close : job.closes) {
      // The closing line at 299 s is past the 120 s limit as well. Nearer to kNow, a line such as
      // the cloud's printed one would count as a recent print and hide whether the job was closed.
      EXPECT_FALSE(
          log_shows_print_activity(std::vector{line(300, job.open), line(299, close)}, kNow))
          << job.open << " / " << close;
    }
  }
  // The line that announces sending a cloud label counts as recent activity by itself, with no
  // claim before it.
  EXPECT_TRUE(log_shows_print_activity(
      std::vector{line(60, msg(cloud::kLabelSendLog, "42", "Zebra", 1))}, kNow));
}

// Print texts inside another line (a stranger's request target) are no print activity.
TEST(PrintGuard, PrintTextsInsideOtherLinesCountForNothing) {
  // Builds a handshake failure line that quotes the requested address, the place where foreign
  // text can get into the log.
  const auto handshake = [](std::string_view target) {
    return "WS 握手失败（127.0.0.1:5，收到请求：method=GET uri=/" + std::string(target) +
           " upgrade=None origin=None）: no \"upgrade\" token in the Connection header";
  };
  const std::string planted[] = {
      handshake("收到打印任务job_id=x"),
      handshake(kLabelOpen),
      handshake("打印完成"),
      handshake(kTestOpen),
      handshake(kCloudClaim),
      handshake("event PrintJobCompleted"),
      "WS 请求：action=" + kLabelOpen,
  };
  // Ten seconds is inside both limits, so nothing but the place of the text within its line can
  // make the answer false.
  for (const std::string& text : planted) {
    EXPECT_FALSE(log_shows_print_activity(std::vector{line(10, text)}, kNow)) << text;
  }
}

// An id ends at a full-width comma, an ASCII comma, a space or the next "job_id=", whichever comes
// first; an empty id gives no key. Cloud jobs get the prefix "cloud:", which keeps cloud job 42
// apart from a local job with the id 42. A test print whose printer name is empty or lacks its
// closing bracket falls back to the bare key "test-print".
TEST(PrintGuard, JobKeys) {
  EXPECT_EQ(print_job_key("收到打印任务：job_id=a1，打印机=Z"), "a1");
  EXPECT_EQ(print_job_key("x job_id=a1,b"), "a1");
  EXPECT_EQ(print_job_key("x job_id=a1 b"), "a1");
  EXPECT_EQ(print_job_key("x job_id=a1job_id=b2"), "a1");
  EXPECT_EQ(print_job_key("x job_id=，"), std::nullopt);
  EXPECT_EQ(print_job_key("no id"), std::nullopt);
  EXPECT_EQ(cloud_job_key(kCloudClaim), "cloud:42");
  EXPECT_EQ(cloud_job_key("任务 "), std::nullopt);
  EXPECT_EQ(test_print_job_key(kTestOpen), "test-print:Zebra");
  EXPECT_EQ(test_print_job_key("测试打印「」已发送"), "test-print");
  EXPECT_EQ(test_print_job_key("测试打印 → 「Zebra"), "test-print");
}

// The time takes the first 19 bytes and may be the whole line. The bad lines are one digit short,
// name a day or an hour that does not exist, use "T" as separator, or hold a non-digit. In the
// last one a three-byte character starts at byte 17, so a cut after 19 bytes falls inside it.
TEST(PrintGuard, LineTimes) {
  EXPECT_EQ(log_line_time("2025-05-01 10:15:30 x"), kNow);
  EXPECT_EQ(log_line_time("2025-05-01 10:15:30"), kNow);
  for (const char* bad :
       {"2025-05-01 10:15:3", "2025-02-30 10:15:30 x", "2025-05-01T10:15:30 x",
        "2025-05-01 25:15:30 x", "2025-05-01 10:15:3a x", "2025-05-01 10:15:\xe6\x89\x93"}) {
    EXPECT_EQ(log_line_time(bad), std::nullopt) << bad;
  }
}

class PrintGuardLog : public ::testing::Test {
 protected:
  void write_log(std::string_view bytes) {
    // The log directory does not exist yet in a fresh home, and opening the stream would not
    // create it.
    std::filesystem::create_directories(log::log_file_path().parent_path());
    std::ofstream(log::log_file_path(), std::ios::binary) << bytes;
  }
  testing::TempHome home_;
};

TEST_F(PrintGuardLog, EventTimeFirstThenTheLogFile) {
  // One `now` serves both the event ages and the log line, so the ages are exact however slowly
  // the test runs.
  const auto now = system_clock::now();
  // Neither an event nor a log file is no obstacle: a missing log reads as no activity, not as an
  // error.
  EXPECT_FALSE(detect_print_activity(std::nullopt, now)) << "no log file";
  EXPECT_TRUE(detect_print_activity(100s, now));
  // The event's age is compared with its milliseconds, and 119.999 s is still recent.
  EXPECT_TRUE(detect_print_activity(119s + 999ms, now));
  EXPECT_FALSE(detect_print_activity(130s, now));

  const std::string open_line = log::format_local_time(now - 30s) + "  INFO " + kLabelOpen;
  write_log(open_line + "\n");
  // The event is too old at 130 s, so the answer comes from the job opened 30 s ago in the file.
  EXPECT_TRUE(detect_print_activity(130s, now));
  // One byte that is not UTF-8 makes hub.log unreadable: only the event time counts.
  write_log(open_line + "\n\xff\n");
  EXPECT_FALSE(detect_print_activity(130s, now));
  EXPECT_TRUE(detect_print_activity(1s, now));
}

}  // namespace
}  // namespace hub::update
