// "printer.print" and the label job it starts, end to end: reply, job, tally, diagnostics,
// log lines and the "print.job_completed" event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/diag/diag_files.hpp"
#include "core/diag/diag_state.hpp"
#include "core/diag/redact.hpp"
#include "core/platform/dirs.hpp"
#include "core/print/print_events.hpp"
#include "core/print/print_texts.hpp"
#include "core/print/test/print_fixture.hpp"
#include "testing/fake_printer.hpp"
#include "testing/log_capture.hpp"

namespace hub::print::test {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakePrinter;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The whole text of the event's error: the code in brackets, then the sentence shown to people.
// Both deadline tests below compare it in full, so a change to the timeout wording has to be made
// here as well.
constexpr std::string_view kTimeoutError =
    "[PRINT_FAILED] 打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。";

// Where the first captured line that contains `part` is; a failure when none does.
std::ptrdiff_t line_at(const hub::testing::LogCapture& log, std::string_view part) {
  // One snapshot is searched and measured, so the iterators stay valid even if a job thread logs
  // another line meanwhile.
  const auto lines = log.lines();
  const auto it = std::ranges::find_if(
      lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  // A fatal assertion can't be used in a function that returns a value, so the search goes on
  // after a miss. The result is then the number of lines, which sorts behind every line that was
  // found.
  EXPECT_NE(it, lines.end()) << part << "\n" << log.text();
  return it - lines.begin();
}

// The request as a connection answers it: the reply, then a line that marks it ready to go out,
// before the handler gives its thread back.
boost::asio::awaitable<ws::Response> answer_and_mark(const ws::Dispatcher& dispatcher,
                                                     std::string text, ws::ConnectionScope& scope) {
  ws::Response reply = co_await dispatcher.handle(std::move(text), scope);
  // Nothing suspends between the answer and this line, so a job that waits for this thread can't
  // log ahead of it.
  log::get("ws").info("reply ready");
  co_return reply;
}

// Gives each test one network label printer, "net-1", at the address of a fake that takes
// connections. Tests that need another printer replace the whole list, because set_printers
// overwrites it and does not add to it.
class PrintJob : public PrintFixture {
 protected:
  void SetUp() override {
    PrintFixture::SetUp();
    set_printers({printer_entry("net-1", "Zebra", "network", fake_.address())});
  }

  // The default label is 6 bytes long, and the log line expected in the first test counts on that.
  json print_params(std::string device_id = "net-1", std::string data = "^XA^XZ") {
    return {{"device_id", std::move(device_id)}, {"data", std::move(data)}};
  }
  // Sends the request and returns the job id of the accepted job.
  std::string print(const json& params) {
    // An accepted reply only means that the job exists; its outcome comes later, through
    // next_event(). On a refusal the failure is recorded and the id is empty, so data is not read
    // from a reply that may have none.
    const ws::Response r = call_action("printer.print", params);
    EXPECT_TRUE(r.ok) << ws::serialize_response(r);
    return r.ok ? r.data->at("job_id").get<std::string>() : std::string();
  }
  // Builds the expected text with the same function that production code uses, so the comparisons
  // check which values the event carries and not how its JSON is laid out.
  static std::string completed(const JobCompleted& done) {
    return job_completed_event(done).text();
  }

  // Read from disk on each call, so a count shows up here only once the queue has written it.
  std::vector<diag::DiagDailyCounts> tally() const {
    return diag::load_diag_state(platform::hub_home_dir()).daily;
  }

  // The device is closed once the job's last pool work has let go of it.
  void wait_usb_released() const {
    // Real time, not deadlines_: the manual clock moves only when a test advances it, so this loop
    // would never give up on it.
    const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
    while (bus_->open_handles() != 0) {
      // Leaves only this helper; the test that called it runs on, with the failure recorded.
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the USB device stayed open";
      std::this_thread::sleep_for(1ms);
    }
  }

  FakePrinter fake_;
};

TEST_F(PrintJob, AcceptedJobPrintsAndReportsItsOutcome) {
  // Must be in place before the request is sent, as the first expected line is written while the
  // request is handled.
  hub::testing::LogCapture log({"ws"});
  const std::string job_id = print(print_params());
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(
      job_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(next_event(), completed({job_id, true, std::nullopt, "printed", std::nullopt}));
  // The event says that the job is over, not that the fake has read everything. Only the end of
  // the connection makes received() complete.
  fake_.wait_client_ends(1);
  EXPECT_THAT(fake_.received(), ElementsAre("^XA^XZ"));
  // The full list is compared, so one more "ws" line anywhere on this path breaks the test too.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "info WS 请求：action=printer.print",
                "info 收到打印任务：job_id=" + job_id + "，打印机=Zebra（net-1），1 份，6 字节",
                "info 打印任务成功：job_id=" + job_id + "，打印机=Zebra",
            }));
  // The last two numbers are successes and failures of that printer on that day.
  EXPECT_EQ(tally(),
            (std::vector<diag::DiagDailyCounts>{{diag::local_date_today(), "net-1", 1, 0}}));
}

// The size set on the printer entry travels with the event as "4x6". The test above has no size
// configured and expects that field to be empty.
TEST_F(PrintJob, PaperOfThePrinterComesWithASuccess) {
  config_.write_blocking()->printers[0].paper = base::manual_paper_size(4, 6);
  const std::string job_id = print(print_params());
  EXPECT_EQ(next_event(), completed({job_id, true, std::nullopt, "printed", "4x6"}));
}

// Only non-negative integers are taken from the request, cut to 32 bits: 4294967297 is 2^32 + 1
// and becomes 1, 4294967298 becomes 2. Fractions, negatives, strings and null count as 1. Zero is
// kept and logged as 0, yet one copy is still sent.
TEST_F(PrintJob, CopiesAreReadAsTheirLowThirtyTwoBits) {
  struct Case {
    json copies;
    std::string logged;  // as the job received it
    std::size_t sent;    // copies that reach the printer (the printing layer sends at least one)
  };
  const Case cases[] = {
      {3, "3 份", 3},
      {0, "0 份", 1},
      {2.5, "1 份", 1},
      {-1, "1 份", 1},
      {"2", "1 份", 1},
      {nullptr, "1 份", 1},
      {4294967297ULL, "1 份", 1},
      {4294967298ULL, "2 份", 2},
      {1e0, "1 份", 1},
  };
  // Counts on across the cases, because the fake lives for the whole test and each job opens one
  // more connection. The newest entry of received() is therefore the current case.
  std::size_t connections = 0;
  for (const Case& c : cases) {
    // A fresh capture for each case, so the single-line match below doesn't see the jobs before
    // it.
    hub::testing::LogCapture log({"ws"});
    json params = print_params("net-1", "AB");
    params["copies"] = c.copies;
    const std::string job_id = print(params);
    EXPECT_THAT(next_event(), HasSubstr("\"ok\":true")) << c.copies;
    fake_.wait_client_ends(++connections);
    std::string sent;
    // All copies go out over one connection, so 3 copies of "AB" arrive as "ABABAB".
    for (std::size_t i = 0; i < c.sent; ++i) sent += "AB";
    EXPECT_EQ(fake_.received().back(), sent) << c.copies;
    EXPECT_THAT(log.lines_with("收到打印任务"),
                ElementsAre("info 收到打印任务：job_id=" + job_id + "，打印机=Zebra（net-1），" +
                            c.logged + "，2 字节"))
        << c.copies;
  }
}

// With 4x6 paper loaded, a label 4.02 wide still fits while one 6.03 high does not, so the slack
// is only a few hundredths of an inch. A side of 48 is still checked and refused; 48.5 is out of
// range, and like a zero, negative, missing or non-numeric side it switches the check off, so the
// label prints.
TEST_F(PrintJob, RequiredPaperIsCheckedOnlyWhenBothSidesAreUsable) {
  config_.write_blocking()->printers[0].paper = base::manual_paper_size(4, 6);
  struct Case {
    json w;
    json h;
    bool printed;
  };
  const Case cases[] = {
      {4, 6, true},     {4.02, 6, true},    {4.5, 6, false}, {4, 6.5, false},
      {48, 48, false},  {48.5, 48.5, true}, {0, 10, true},   {10, nullptr, true},
      {10, "10", true}, {-5, 10, true},     {10, 0, true},   {4.0, 6.03, false},
  };
  for (const Case& c : cases) {
    json params = print_params();
    // Null in the table stands for a key that is left out of the request, not for one sent as
    // null.
    if (!c.w.is_null()) params["required_w_in"] = c.w;
    if (!c.h.is_null()) params["required_h_in"] = c.h;
    const std::string job_id = print(params);
    const json data = next_event_data();
    EXPECT_EQ(data.at("job_id"), job_id);
    if (c.printed) {
      EXPECT_EQ(data.at("ok"), true) << c.w << " x " << c.h << " " << data;
    } else {
      // The request itself was accepted, since print() returned an id; the size is judged by the
      // job, so the refusal arrives in the event.
      EXPECT_EQ(data.at("ok"), false) << c.w << " x " << c.h;
      // The empty default turns a missing "error" into a failed match instead of an exception that
      // would end the loop.
      EXPECT_THAT(data.value("error", ""),
                  StartsWith("[PAPER_TOO_SMALL] 「Zebra」现在装的是 4x6 纸"))
          << c.w << " x " << c.h;
    }
  }
}

// A field of the wrong type is answered just like a missing or empty one. The last case shows that
// device ids are compared exactly: "NET-1" does not find "net-1".
TEST_F(PrintJob, RefusedRequestsStartNoJob) {
  struct Case {
    json params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "BAD_REQUEST", "device_id 和 data 必填"},
      {{{"data", "^XA^XZ"}}, "BAD_REQUEST", "device_id 和 data 必填"},
      {{{"device_id", "net-1"}}, "BAD_REQUEST", "device_id 和 data 必填"},
      {{{"device_id", "net-1"}, {"data", ""}}, "BAD_REQUEST", "device_id 和 data 必填"},
      {{{"device_id", "net-1"}, {"data", json::array({"^XA"})}},
       "BAD_REQUEST",
       "device_id 和 data 必填"},
      {{{"device_id", 7}, {"data", "^XA^XZ"}}, "BAD_REQUEST", "device_id 和 data 必填"},
      {{{"device_id", "NET-1"}, {"data", "^XA^XZ"}}, "DEVICE_NOT_FOUND", "未找到打印机: NET-1"},
  };
  hub::testing::LogCapture log({"ws", "diag"});
  for (const Case& c : cases) {
    const ws::Response r = call_action("printer.print", c.params);
    EXPECT_EQ(error_code_of(r), c.code) << c.params;
    EXPECT_EQ(message_of(r), c.message) << c.params;
  }
  // The job's first line is written before it starts.
  EXPECT_TRUE(log.lines_with("收到打印任务").empty());
  // No connection and no tally entry: a refusal leaves neither a trace at the printer nor a
  // failure in the daily counts.
  EXPECT_EQ(fake_.connections(), 0u);
  EXPECT_TRUE(tally().empty());
}

// One failing job and the two forms of its error: the one pushed to the page and the one written
// to the log.
struct FailureCase {
  std::string what;
  base::PrinterEntry printer;
  std::string error;  // of the event
  std::string debug;  // the error as the log line writes it
};

// Each of these jobs is accepted and then fails, and the failure must show up in four places: the
// event, the diagnostics queue, the log and the daily counts.
TEST_F(PrintJob, FailuresAreCountedQueuedLoggedAndPushed) {
  // Given the address of the live fake on purpose, so that a label sent to it by mistake would
  // show in the connection count at the end.
  auto document = printer_entry("doc-1", "Laser", "network", fake_.address(), "document");
  const FailureCase cases[] = {
      {"print queue", printer_entry("q-1", "Queue", "spooler", "Office"),
       "[PRINT_FAILED] " + std::string(kQueueNoZpl),
       "BadAddress(\"" + std::string(kQueueNoZpl) + "\")"},
      {"document printer", document,
       "[PRINT_FAILED] 「Laser」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机",
       "BadAddress(\"「Laser」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机\")"},
      {"unplugged", printer_entry("usb-9", "Gone", "usb", "S9"),
       "[PRINTER_OFFLINE] 未找到 USB 打印机: Gone", "Offline(\"未找到 USB 打印机: Gone\")"},
  };
  for (const FailureCase& c : cases) {
    set_printers({c.printer});
    hub::testing::LogCapture log({"ws", "diag"});
    const std::string job_id = print(print_params(c.printer.device_id));
    EXPECT_EQ(next_event(), completed({job_id, false, c.error, std::nullopt, std::nullopt}))
        << c.what;
    // Takes the code out of the brackets: in "[PRINT_FAILED] ..." the bracket closes at index 13,
    // so 12 characters are taken from index 1.
    const std::string code = c.error.substr(1, c.error.find(']') - 1);
    // The queue keeps the events of earlier cases, so the newest entry is the one to look at.
    const auto queued = diag::load_diag_queue(platform::hub_home_dir());
    ASSERT_FALSE(queued.empty()) << c.what;
    EXPECT_EQ(queued.back().step, "print_local") << c.what;
    EXPECT_EQ(queued.back().error_code, code) << c.what;
    // Skipping code.size() + 3 characters drops both brackets and the space, leaving the text for
    // people. It goes through the same redaction as the queued message, or the two could differ.
    EXPECT_EQ(queued.back().message,
              diag::redact_diag_message("本地打印失败: " + c.error.substr(code.size() + 3)))
        << c.what;
    EXPECT_THAT(log.lines_with("打印任务失败"),
                ElementsAre("error 打印任务失败：job_id=" + job_id + "，打印机=" + c.printer.name +
                            "，错误: " + c.debug))
        << c.what;
    // Earlier cases stay in the tally, so this looks for one entry among several: no success and
    // one failure for this printer.
    EXPECT_THAT(tally(), ::testing::Contains(diag::DiagDailyCounts{diag::local_date_today(),
                                                                   c.printer.device_id, 0, 1}))
        << c.what;
  }
  // A printer of the document kind is accepted first and refused by its job.
  EXPECT_EQ(fake_.connections(), 0u);
}

TEST_F(PrintJob, OutcomeIsRecordedInOrderAndPushedLast) {
  // A file where the hub home directory must be: the tally cannot be written and says so.
  fs::create_directories(platform::hub_home_dir().parent_path());
  std::ofstream(platform::hub_home_dir()) << "not a directory";
  set_printers({printer_entry("q-1", "Queue", "spooler", "Office")});
  hub::testing::LogCapture log({"ws", "diag"});
  print(print_params("q-1"));
  // The lines are searched only after the event has arrived. A line written after the push could
  // still be absent then, which is how the test holds the event to the last place.
  EXPECT_THAT(next_event(), HasSubstr("\"ok\":false"));
  const auto at = [&](std::string_view part) { return line_at(log, part); };
  const auto tally_line = at("warning 诊断每日计数累计失败（不影响业务）: 创建诊断目录失败: ");
  const auto diag_line = at("warning 诊断事件入队失败（不影响业务）: ");
  const auto log_line = at("error 打印任务失败：");
  // Neither failed write stops the job: each leaves a warning, and the steps behind it still run
  // in the order tally, diagnostics, log.
  EXPECT_LT(tally_line, diag_line);
  EXPECT_LT(diag_line, log_line);
}

TEST_F(PrintJob, SuccessIsCountedBeforeItIsPushed) {
  print(print_params());
  EXPECT_THAT(next_event(), HasSubstr("\"ok\":true"));
  // Read straight after the event, without waiting, so the count must already be on disk when the
  // event is pushed.
  EXPECT_EQ(tally().size(), 1u);
}

// The page may send its next label as soon as the reply is in, and the job then starts on the
// thread that answered: nothing of it runs before the reply is ready.
TEST_F(PrintJob, JobStartsOnlyOnceTheRequestIsAnswered) {
  // The setting is not tied to this test, so the old value is kept and put back once the job has
  // reported.
  const bool debug = log::debug_logging();
  log::set_debug_logging(true);
  hub::testing::LogCapture log({"ws", "diag"});
  // Calls the dispatcher through the wrapper instead of call_action, because the marker line has
  // to be written on the handler's own thread.
  const ws::Response reply = runtime_.block_on(
      answer_and_mark(dispatcher(), request("printer.print", print_params()), connection()));
  ASSERT_TRUE(reply.ok) << ws::serialize_response(reply);
  EXPECT_THAT(next_event(), HasSubstr("\"ok\":true"));
  log::set_debug_logging(debug);
  EXPECT_LT(line_at(log, "info reply ready"), line_at(log, "print_zpl 入口")) << log.text();
}

// Unlike the network printer, which gets its copies in one stream, USB gets one transfer for each
// copy: 2 copies make two equal writes to the bulk OUT endpoint 0x01.
TEST_F(PrintJob, UsbLabelIsWrittenToTheBus) {
  set_printers({printer_entry("usb-1", "Z", "usb", "S1")});
  json params = print_params("usb-1", "^XA1^XZ");
  params["copies"] = 2;
  const std::string job_id = print(params);
  EXPECT_EQ(next_event(), completed({job_id, true, std::nullopt, "printed", std::nullopt}));
  EXPECT_EQ(bus_->writes(),
            (std::vector<platform::usb::FakeWrite>{{0, 0x01, "^XA1^XZ"}, {0, 0x01, "^XA1^XZ"}}));
}

// ---------------------------------------------------------------- the 30 s deadline

TEST_F(PrintJob, StalledNetworkPrinterTimesOutAndGetsNothingAfterwards) {
  FakePrinter stalled(FakePrinter::Script::stall(1, 4096));
  set_printers({printer_entry("net-s", "Stuck", "network", stalled.address())});
  // 16 MiB, meant to be far more than the socket buffers hold, so the write is still unfinished
  // when the printer stops reading.
  const std::string big(16 << 20, 'z');
  hub::testing::LogCapture log({"ws"});
  const std::string job_id = print(print_params("net-s", big));
  // Makes sure the job is in the middle of its write before time moves; otherwise the deadline
  // could strike while it is still connecting.
  stalled.wait_received(1);
  // The transport limits are an hour away on the real clock, so it is the job's own deadline that
  // ends it: still waiting at 29.999 s, over at 30 s.
  pass_deadline(30s);
  EXPECT_EQ(next_event(),
            completed({job_id, false, std::string(kTimeoutError), std::nullopt, std::nullopt}));
  EXPECT_THAT(log.lines_with("打印任务失败"), ElementsAre("error 打印任务失败：job_id=" + job_id +
                                                          "，打印机=Stuck，错误: Timeout"));
  // Whatever the printer reads from now on had already reached its receive queue.
  const auto drain = stalled.resume();
  // Reading more than was queued at the resume would mean that the job went on sending after it
  // had reported the failure.
  EXPECT_LE(drain.read_after_resume, drain.queued_at_resume);
  EXPECT_LT(stalled.total_received(), big.size());
  // The timeout is final: the job does not connect again for another try.
  EXPECT_EQ(stalled.connections(), 1u);
}

TEST_F(PrintJob, StalledUsbPrinterTimesOutAndIsWrittenNoFurtherCopy) {
  // Scripted before the request, as the job may reach the bus as soon as it is accepted.
  bus_->script_out(platform::usb::FakeTransfer::stall());
  set_printers({printer_entry("usb-1", "Z", "usb", "S1")});
  json params = print_params("usb-1");
  params["copies"] = 3;
  const std::string job_id = print(params);
  bus_->wait_stalled();
  pass_deadline(30s);
  EXPECT_EQ(next_event(),
            completed({job_id, false, std::string(kTimeoutError), std::nullopt, std::nullopt}));
  // The transfer in flight was cancelled before the failure was pushed, and no copy follows.
  EXPECT_THAT(bus_->events(), ::testing::Contains("cancel #0 0x01"));
  // The stalled transfer was cancelled, so it leaves no completed write behind.
  EXPECT_TRUE(bus_->writes().empty());
  wait_usb_released();
  // Checked again after the device is closed, because work left on the pool could have started the
  // second or third copy between the event and the release.
  EXPECT_TRUE(bus_->writes().empty());
}

}  // namespace
}  // namespace hub::print::test
