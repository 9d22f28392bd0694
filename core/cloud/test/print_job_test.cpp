// One cloud print job from claim to write-back against the fake cloud: every failure row, the
// edges of reading and checking a row, the claim, a double delivery and the time limits.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/print_job_texts.hpp"
#include "core/cloud/test/print_job_fixture.hpp"
#include "core/platform/base64.hpp"
#include "core/print/print_texts.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_pdf.hpp"

namespace hub::cloud::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Count = hub::testing::RecordingDiagSink::Count;

// Base64 of a real PDF, so rows carrying it pass the content checks and get as far as the temp
// file or the printer.
std::string pdf_base64() { return platform::base64_encode(hub::testing::make_pdf(1, 72, 72)); }

// A page start that waits until the test lets it go; the blocking call ignores cancellation.
struct PageGate {
  // Guards both flags. Neither flag is ever set back, so one gate serves one hold per test.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool open = false;
  // Announces the hold before it waits, so wait_held() can return while this thread is still
  // blocked. If release() came first, the predicate is already true and the call passes straight
  // through.
  void hold() {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Returns void because ASSERT_TRUE needs that. The wait is bounded, so a page that never starts
  // fails the test instead of hanging it.
  void wait_held() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, hub::testing::kHangLimit, [&] { return held; }));
  }
  // Opens the gate for good; a second call changes nothing, so a test may release it and TearDown
  // may do so again.
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Adds printers that each fail in one known way, and a mapping from short device ids to their
// names. A test picks a failure simply by picking the device_id of its row.
class PrintJobTest : public PrintJobFixture {
 protected:
  void SetUp() override {
    platform::print_queue::FakeQueueSetup broken;
    broken.start_document_error = "queue jammed";
    queues_->add_queue("Broken", broken);
    platform::print_queue::FakeQueueSetup slow;
    // Runs inside the print itself, so the job stays in its page start until the gate opens.
    slow.on_start_page = [this](int) { gate_.hold(); };
    queues_->add_queue("Slow", slow);
    set_printers({
        printer("net:" + label_.address(), "Label A", "network", label_.address(), "label"),
        printer("spooler:Office", "Office", "spooler", "Office", "document"),
        printer("net:" + silent_.address(), "Stuck", "network", silent_.address(), "label"),
        printer("net:" + refused_.address(), "Offline", "network", refused_.address(), "label"),
        printer("spooler:Slow", "Slow", "spooler", "Slow", "document"),
        printer("spooler:Broken", "Broken", "spooler", "Broken", "document"),
    });
    // "z9" maps to a name that no printer has, while "x0" is left out on purpose: the two ways a
    // device can fail to be found.
    mapping_ = {{"a1", "Label A"}, {"b2", "Office"}, {"c3", "Stuck"}, {"d4", "Offline"},
                {"e5", "Slow"},    {"f6", "Broken"}, {"z9", "Nobody"}};
  }
  // Frees a print that is still blocked, also after a failed assertion, before the gate and the
  // rest of the fixture are destroyed.
  void TearDown() override { gate_.release(); }

  // The write-back's body as sent.
  json write_back_body(const std::string& id) {
    // The claim is a PATCH on the same row, but its target ends in "&status=eq.queued". Comparing
    // the whole target therefore skips the claim and finds only the write-back; without one the
    // result is JSON null.
    for (const auto& r : requests_to("PATCH")) {
      if (r.target == "/rest/v1/print_jobs?id=eq." + id) return json::parse(r.body);
    }
    return nullptr;
  }

  hub::testing::FakePrinter label_;
  hub::testing::SilentHost silent_;
  hub::testing::RefusedPort refused_;
  PageGate gate_;
};

TEST_F(PrintJobTest, EveryFailureIsWrittenBackLoggedAndReportedAsItsRowSays) {
  const std::string zpl = "^XA^FDx^FS^XZ";
  // The text the printing layer builds for a refused connection, behind the code that the job puts
  // in front.
  const std::string offline_text =
      "[PRINTER_OFFLINE] " +
      fmt::format(fmt::runtime(print::kConnectFailed), refused_.address(), "Connection refused");
  struct Case {
    std::string name;
    json row;
    // Rows whose document content is missing, damaged or cannot be stored have no code: they are
    // written back and logged, but not reported or counted.
    std::optional<std::string> code;  // none: no event, no count
    std::string error;                // written back
    // A format string with two slots: the job id, then the error text.
    std::string log;                  // the error line
    std::string device_key;           // of the event and the count
    // Runs after the reset at the top of the loop and before the job, so what it changes holds for
    // its own case.
    std::function<void()> arrange = [] {};
    // Zero means the job ends by itself and the manual clock is not moved.
    rt::Clock::duration limit{0};  // the job runs until this limit passes
  };
  const std::string spooled_id = "spooled";
  // The "Slow" row has to stay last: its print is still blocked in the gate when the job has
  // already failed at its limit, and the gate opens only after the loop. The seven-character
  // content fails on its length, as base64 comes in groups of four.
  const std::vector<Case> cases = {
      {"no mapping pair",
       {{"device_id", "x0"}, {"zpl_content", zpl}},
       "DEVICE_NOT_FOUND",
       std::string(kDeviceNotFoundText),
       "任务 {} 失败: {}",
       "x0"},
      {"no printer of that name",
       {{"device_id", "z9"}, {"zpl_content", zpl}},
       "DEVICE_NOT_FOUND",
       std::string(kDeviceNotFoundText),
       "任务 {} 失败: {}",
       "z9"},
      {"label without zpl",
       {{"device_id", "a1"}},
       "JOB_CONTENT_MISSING",
       "任务缺少 ZPL 内容",
       "任务 {} 失败: {}",
       "net:" + label_.address()},
      {"label on a document printer",
       {{"device_id", "b2"}, {"zpl_content", zpl}},
       "DOC_PRINTER_KIND_MISMATCH",
       "「Office」是文档打印机（A4），不支持 ZPL 标签任务；请在提交打印时选择标签打印机",
       "任务 {} 失败: {}",
       "spooler:Office"},
      {"label print error",
       {{"device_id", "d4"}, {"zpl_content", zpl}},
       "PRINTER_OFFLINE",
       offline_text,
       "任务 {} 打印失败: {}",
       "net:" + refused_.address()},
      {"label spooled",
       {{"device_id", "a1"}, {"zpl_content", zpl}},
       "PRINT_UNCONFIRMED",
       std::string(kUnconfirmedText),
       "任务 {} 打印失败: [PRINT_UNCONFIRMED] {}",
       "net:" + label_.address(),
       [this] {
         // Replaces the label printing for this case alone; the loop clears it again before the
         // next row.
         env_.print_label = [](base::PrinterEntry, std::string, std::uint32_t,
                               std::optional<base::PaperSize>, print::PrintEnv, std::stop_token)
             -> boost::asio::awaitable<std::expected<print::PrintOutcome, print::PrintError>> {
           // Not an error of the printing layer, yet the row must end as failed, because nothing
           // confirms that the label came out.
           co_return print::PrintOutcome::Spooled;
         };
       }},
      {"label past its limit",
       {{"device_id", "c3"}, {"zpl_content", zpl}},
       "PRINT_TIMEOUT",
       "打印超时（30 秒无响应），请检查打印机电源与连接",
       "任务 {} 打印失败: {}",
       "net:" + silent_.address(),
       [] {},
       30s},
      {"document on a label printer",
       {{"device_id", "a1"}, {"job_kind", "document"}},
       "DOC_PRINTER_KIND_MISMATCH",
       "「Label A」是标签打印机，不能打单据（PDF）；请在提交打印时选择文档打印机",
       "任务 {} 失败: {}",
       "net:" + label_.address()},
      {"document without content",
       {{"device_id", "b2"}, {"job_kind", "document"}},
       std::nullopt,
       "任务缺少文档内容",
       "任务 {} 失败: {}",
       ""},
      {"document not base64",
       {{"device_id", "b2"}, {"job_kind", "document"}, {"document_content", "JVBERi0"}},
       std::nullopt,
       "文档内容编码损坏（base64 长度不对）",
       "任务 {} 失败: {}",
       ""},
      {"document not a pdf",
       {{"device_id", "b2"}, {"job_kind", "document"}, {"document_content", "JVBE"}},
       std::nullopt,
       "文档内容不是有效的 PDF，已取消打印",
       "任务 {} 失败: {}",
       ""},
      {"temp file not written",
       {{"device_id", "b2"}, {"job_kind", "document"}, {"document_content", pdf_base64()}},
       std::nullopt,
       "文档落盘失败，无法打印: " + (runtime_dir_.path() / "ternvale-hub").string() +
           " is not a directory",
       "任务 {} 失败: {}",
       "",
       [this] { std::ofstream(runtime_dir_.path() / "ternvale-hub") << "a file"; }},
      {"document print error",
       {{"device_id", "f6"}, {"job_kind", "document"}, {"document_content", pdf_base64()}},
       "DOC_PRINT_FAILED",
       "",
       "任务 {} 文档打印失败: {}",
       "spooler:Broken"},
      {"document past its limit",
       {{"device_id", "e5"}, {"job_kind", "document"}, {"document_content", pdf_base64()}},
       "PRINT_TIMEOUT",
       "打印超时（120 秒无响应），请检查打印机电源与连接",
       "任务 {} 文档打印失败: {}",
       "spooler:Slow",
       [] {},
       120s},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case keeps its row and its write-back apart from those of earlier cases,
    // whose requests are still recorded.
    const std::string id = fmt::format("job-{}", ++n);
    json row = c.row;
    row["id"] = id;
    queue(row);
    // The sink keeps what earlier cases reported, so each case is judged by what it adds.
    const auto events_before = diag_.events().size();
    const auto counts_before = diag_.counts().size();
    env_.print_label = {};
    // Clears the plain file that the "temp file not written" case puts in place of the directory;
    // left there, it would fail the document rows after it as well.
    std::filesystem::remove_all(runtime_dir_.path() / "ternvale-hub");
    c.arrange();
    hub::testing::LogCapture log("cloud");
    if (c.limit == rt::Clock::duration{0}) {
      run(row);
    } else {
      // Started without waiting, since the job can only end once the test moves the clock past the
      // limit.
      auto job = start(row);
      if (c.device_key == "spooler:Slow") gate_.wait_held();  // past its stop checks
      pass_limit(job, c.limit);
    }

    const json stored = row_in_table(id);
    EXPECT_EQ(stored.value("status", ""), "failed");
    std::string error = stored.value("error", "");
    // An empty expectation stands for a text that comes from the printing layer; only its code
    // prefix is fixed here.
    if (c.error.empty()) {
      EXPECT_THAT(error, ::testing::StartsWith("[DOC_PRINT_FAILED] "));  // the layer's own text
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The body must hold exactly these two fields. It is compared with the stored text, so table
    // and request are shown to agree.
    EXPECT_EQ(write_back_body(id), (json{{"status", "failed"}, {"error", error}}));
    // Exactly one error line per failure. For an unconfirmed print the code stands in the log
    // format and not in the stored text, so the line gets the bare text.
    EXPECT_EQ(log.lines_with("error "),
              std::vector<std::string>{"error " + fmt::format(fmt::runtime(c.log), id,
                                                              c.code == "PRINT_UNCONFIRMED"
                                                                  ? std::string(kUnconfirmedText)
                                                                  : error)});
    const auto events = diag_.events();
    const auto counts = diag_.counts();
    if (!c.code) {
      EXPECT_EQ(events.size(), events_before);
      EXPECT_EQ(counts.size(), counts_before);
      continue;
    }
    ASSERT_EQ(events.size(), events_before + 1);
    const base::DiagEvent& e = events.back();
    EXPECT_EQ(e.level, "error");
    EXPECT_EQ(e.step, "print");
    EXPECT_EQ(e.error_code, c.code);
    // The event carries the same text as the row, including any code in front.
    EXPECT_EQ(e.message, error);
    EXPECT_EQ(e.job_id, id);
    EXPECT_EQ(e.device_id, c.device_key);
    // When no printer was found there is none to attach, and the key is the row's own device_id,
    // as in "x0".
    EXPECT_EQ(e.printer.has_value(), *c.code != "DEVICE_NOT_FOUND");
    ASSERT_EQ(counts.size(), counts_before + 1);
    // The last two numbers are printed and failed, so a failure adds 0 and 1.
    EXPECT_EQ(counts.back(), (Count{c.device_key, 0, 1}));
  }
  // Lets the blocked page of the last case finish.
  gate_.release();
}

TEST_F(PrintJobTest, APrintedLabelIsCountedAndWrittenBackDone) {
  hub::testing::LogCapture log("cloud");
  // Two copies of a six-byte label make the 12 bytes awaited below.
  const json row = {{"id", "ok-1"}, {"device_id", "a1"}, {"zpl_content", "^XA^XZ"}, {"copies", 2}};
  queue(row);
  run(row);
  EXPECT_EQ(row_in_table("ok-1").value("status", ""), "done");
  EXPECT_EQ(write_back_body("ok-1"), (json{{"status", "done"}}));
  label_.wait_received(12);
  // One entry: both copies arrive back to back over a single connection.
  EXPECT_EQ(label_.received(), std::vector<std::string>{"^XA^XZ^XA^XZ"});
  // ElementsAre also fixes the order and rules out further lines: claimed, sending, printed.
  EXPECT_THAT(log.lines(),
              ElementsAre("info " + fmt::format(fmt::runtime(kClaimedLog), "ok-1"),
                          "info " + fmt::format(fmt::runtime(kLabelSendLog), "ok-1", "Label A", 2),
                          "info " + fmt::format(fmt::runtime(kLabelPrintedLog), "ok-1")));
  EXPECT_THAT(diag_.events(), IsEmpty());
  EXPECT_THAT(diag_.counts(), ElementsAre(Count{"net:" + label_.address(), 1, 0}));
}

// An absent, a numeric and an empty id. Without a usable id there is no row to claim or to write a
// failure to, so the job must stop before its first request.
TEST_F(PrintJobTest, UnusableIdsSendAndLogNothing) {
  hub::testing::LogCapture log("cloud");
  for (const json& row :
       {json{{"device_id", "a1"}, {"zpl_content", "^XA^XZ"}},
        json{{"id", 5}, {"zpl_content", "^XA^XZ"}}, json{{"id", ""}, {"zpl_content", "^XA^XZ"}}}) {
    run(row);
  }
  EXPECT_THAT(fake_.requests(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Three ways to not get the row. In each the claim is the only request: no write-back follows,
// because the row may belong to another run, and the printer is never contacted.
TEST_F(PrintJobTest, AClaimLostOrFailedTouchesNothingElse) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"already printing",
       [&] {
         // The row exists but is no longer queued, so the claim's status filter matches nothing.
         fake_.put_rows("print_jobs", json::array({{{"id", "c-1"}, {"status", "printing"}}}));
       },
       "warning " + fmt::format(fmt::runtime(kClaimRefusedLog), "c-1")},
      {"an object",
       [&] {
         queue({{"id", "c-1"}});
         // A success status whose body is an object instead of a list of rows counts as a refused
         // claim.
         fake_.script({.method = "PATCH", .target_prefix = "/rest/v1/print_jobs", .body = "{}"});
       },
       "warning " + fmt::format(fmt::runtime(kClaimRefusedLog), "c-1")},
      {"refused",
       [&] {
         queue({{"id", "c-1"}});
         // A server error is logged as an error with the reply's text, unlike a lost claim, which
         // is only a warning.
         fake_.script({.method = "PATCH",
                       .target_prefix = "/rest/v1/print_jobs",
                       .status = 500,
                       .body = "down"});
       },
       "error " + fmt::format(fmt::runtime(kClaimFailedLog), "c-1",
                              "Supabase 500 Internal Server Error: down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one id, so the requests of the case before must go for the count of one to
    // hold.
    fake_.clear_requests();
    c.arrange();
    hub::testing::LogCapture log("cloud");
    run({{"id", "c-1"}, {"device_id", "a1"}, {"zpl_content", "^XA^XZ"}});
    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The status filter makes the claim atomic: the update applies only while the row is still
    // queued, so of two claims at most one gets it.
    EXPECT_EQ(sent[0].target, "/rest/v1/print_jobs?id=eq.c-1&status=eq.queued");
    EXPECT_EQ(json::parse(sent[0].body), (json{{"status", "printing"}}));
    EXPECT_THAT(log.lines(), ElementsAre(c.log));
  }
  // Checked after the loop, so it covers all three cases.
  EXPECT_EQ(label_.connections(), 0u);
  EXPECT_THAT(diag_.counts(), IsEmpty());
}

}  // namespace
}  // namespace hub::cloud::test

namespace hub::cloud::test {
namespace {

// What the label printer was handed.
struct LabelCall {
  std::string printer_name;
  std::uint32_t copies = 0;
  std::optional<base::PaperSize> paper;
};

// Puts a recorder in place of the label printing, so a test sees exactly which arguments the job
// derived from a row. Documents still take the normal path.
class PrintJobEdges : public PrintJobTest {
 protected:
  void SetUp() override {
    PrintJobTest::SetUp();
    // A plain function that returns record()'s awaitable and not a coroutine itself, so no
    // coroutine frame depends on this lambda's captures.
    env_.print_label = [this](base::PrinterEntry p, std::string, std::uint32_t copies,
                              std::optional<base::PaperSize> paper, print::PrintEnv,
                              std::stop_token) {
      return record(std::move(p), copies, std::move(paper));
    };
  }
  // Takes its arguments by value, since a coroutine may run after the caller's temporaries are
  // gone. The lock is held across no co_await.
  boost::asio::awaitable<std::expected<print::PrintOutcome, print::PrintError>> record(
      base::PrinterEntry p, std::uint32_t copies, std::optional<base::PaperSize> paper) {
    std::lock_guard lock(mu_);
    calls_.push_back({p.name, copies, std::move(paper)});
    if (next_error_) co_return std::unexpected(*next_error_);
    co_return print::PrintOutcome::Printed;
  }
  // Gives the row the next id (the first is "edge-1"), runs it to its end and returns the latest
  // recorded call. An empty record fails the test and yields a default call, as back() on an empty
  // vector is undefined.
  LabelCall run_label(json row) {
    row["id"] = fmt::format("edge-{}", ++rows_);
    queue(row);
    run(row);
    std::lock_guard lock(mu_);
    EXPECT_FALSE(calls_.empty());
    return calls_.empty() ? LabelCall{} : calls_.back();
  }

  std::mutex mu_;
  std::vector<LabelCall> calls_;
  // Stays set once a test sets it, so every later call fails too.
  std::optional<print::PrintError> next_error_;
  int rows_ = 0;
};

TEST_F(PrintJobEdges, CopiesAreHandedOnAsRead) {
  // Only a non-negative integer that fits 32 bits is handed on, and 0 is one of them. The rest
  // become 1: the float 3.0, -2, a string, null, and 4294967297, which is 2^32 + 1.
  const std::vector<std::pair<json, std::uint32_t>> cases = {
      {3, 3}, {0, 0}, {3.0, 1}, {-2, 1}, {"3", 1}, {nullptr, 1}, {4294967297ull, 1}};
  for (const auto& [copies, want] : cases) {
    EXPECT_EQ(
        run_label({{"device_id", "a1"}, {"zpl_content", "^XA^XZ"}, {"copies", copies}}).copies,
        want)
        << copies.dump();
  }
}

TEST_F(PrintJobEdges, PaperPairsAndTheFirstPrinterOfAName) {
  // A copy to edit; set_printers then stores the whole list again.
  auto printers = config_.read_blocking()->printers;
  // Shares its name with the first printer but stands last in the list and has another address.
  printers.push_back(printer("net:127.0.0.1:1", "Label A", "network", "127.0.0.1:1", "label"));
  set_printers(printers);
  const LabelCall sized = run_label(
      {{"device_id", "a1"}, {"zpl_content", "^XA^XZ"}, {"paper_w_in", 4}, {"paper_h_in", 6}});
  EXPECT_EQ(sized.paper, (base::PaperSize{4, 6, "manual"}));
  // With a height of 0 the pair gives no paper size, but the label is still printed.
  const LabelCall flat = run_label(
      {{"device_id", "a1"}, {"zpl_content", "^XA^XZ"}, {"paper_w_in", 4}, {"paper_h_in", 0}});
  EXPECT_EQ(flat.paper, std::nullopt);
  // The first "Label A" in configuration order is the loopback printer.
  const auto diag_counts = diag_.counts();
  ASSERT_FALSE(diag_counts.empty());
  // The recorder keeps only the name, which both printers share, so the key of the count tells
  // which of them was chosen.
  EXPECT_EQ(diag_counts.back().device_key, "net:" + label_.address());
}

TEST_F(PrintJobEdges, KindsAndTheOrderOfChecks) {
  // "Document" is not "document": the label path, on a label printer.
  EXPECT_EQ(run_label({{"device_id", "a1"}, {"job_kind", "Document"}, {"zpl_content", "^XA"}})
                .printer_name,
            "Label A");
  // A label printer of another kind text prints labels too.
  auto printers = config_.read_blocking()->printers;
  // Neither "label" nor "document": only "document" bars a printer from labels.
  printers.push_back(printer("net:127.0.0.1:2", "Other", "network", "127.0.0.1:2", "sticker"));
  set_printers(printers);
  mapping_.push_back({"o7", "Other"});
  EXPECT_EQ(run_label({{"device_id", "o7"}, {"zpl_content", "^XA"}}).printer_name, "Other");

  struct Case {
    json row;
    std::string error;
  };
  // Each row breaks two rules at once, and the text written back shows which check comes first.
  // "k1" has no ZPL and names a document printer; "k2" has no document and names a label printer.
  const std::vector<Case> cases = {
      // Content before kind on the label path, kind before content on the document path.
      {{{"id", "k1"}, {"device_id", "b2"}}, std::string(kZplMissingText)},
      {{{"id", "k2"}, {"device_id", "o7"}, {"job_kind", "document"}},
       "「Other」是标签打印机，不能打单据（PDF）；请在提交打印时选择文档打印机"},
  };
  for (const Case& c : cases) {
    queue(c.row);
    run(c.row);
    EXPECT_EQ(row_in_table(c.row["id"]).value("error", ""), c.error);
  }
}

TEST_F(PrintJobEdges, ATimeoutOfThePrintingLayerIsAPrintFailure) {
  // The printing layer's own timeout ends as PRINT_FAILED; PRINT_TIMEOUT is kept for the job's
  // overall limit, which does not pass here.
  next_error_ = print::PrintError::timeout();
  run_label({{"device_id", "a1"}, {"zpl_content", "^XA"}});
  EXPECT_EQ(
      row_in_table("edge-1").value("error", ""),
      "[PRINT_FAILED] 打印机半天没反应（响应超时）。请检查打印机是不是开着、连接线插好没有。");
}

TEST_F(PrintJobTest, ARowDeliveredTwiceAtOncePrintsOnce) {
  hub::testing::LogCapture log("cloud");
  const json row = {{"id", "twice"}, {"device_id", "a1"}, {"zpl_content", "^XA^FDtwice^XZ"}};
  queue(row);
  // Both deliveries are started before either is awaited, so their claims compete for the same
  // queued row. Which one wins is left open; the checks only count one claim and one refusal.
  auto realtime = start(row);
  auto pull = start(row);
  realtime.get();
  pull.get();
  EXPECT_EQ(log.count(fmt::format(fmt::runtime(kClaimedLog), "twice")), 1u);
  EXPECT_EQ(log.count(fmt::format(fmt::runtime(kClaimRefusedLog), "twice")), 1u);
  // The label is 14 bytes long; a second print would show as more bytes or another connection.
  label_.wait_received(14);
  EXPECT_EQ(label_.connections(), 1u);
  EXPECT_EQ(label_.total_received(), 14u);
  EXPECT_EQ(row_in_table("twice").value("status", ""), "done");
  EXPECT_EQ(requests_to("PATCH").size(), 3u);  // two claims, one write-back
}

TEST_F(PrintJobTest, TheTempPdfGoesAtOnceOrAfterTheDelayWhenThePrintOverran) {
  const json done = {{"id", "t-ok"},
                     {"device_id", "b2"},
                     {"job_kind", "document"},
                     {"document_content", pdf_base64()}};
  queue(done);
  run(done);
  EXPECT_EQ(row_in_table("t-ok").value("status", ""), "done");
  // The file is already gone when the job returns, with no clock movement needed.
  EXPECT_THAT(temp_files(), IsEmpty());
  ASSERT_EQ(queues_->documents().size(), 1u);
  EXPECT_TRUE(queues_->documents()[0].finished);

  const json slow = {{"id", "t-slow"},
                     {"device_id", "e5"},
                     {"job_kind", "document"},
                     {"document_content", pdf_base64()}};
  queue(slow);
  auto job = start(slow);
  // The print must be inside the page start before the clock moves, or the job could stop earlier
  // and never overrun.
  gate_.wait_held();
  // The page start blocks on the pool and ignores the stop: the row is still failed at its
  // limit, with the print still running.
  pass_limit(job, 120s);
  EXPECT_EQ(row_in_table("t-slow").value("error", ""), std::string(kDocumentTimeoutText));
  {
    // The flags are shared with the printing thread, so they are read under the gate's lock.
    std::lock_guard lock(gate_.mu);
    EXPECT_TRUE(gate_.held && !gate_.open);
  }
  // The print may still be reading the file, so it has to outlive the failed job.
  ASSERT_EQ(temp_files().size(), 1u);
  EXPECT_THAT(temp_files()[0].filename().string(), ::testing::StartsWith("ternvale-hub-doc-"));
  // The delayed removal must already be asleep on the manual clock, otherwise the advance would
  // pass before its wait begins.
  clock_.wait_for_sleepers(1);
  clock_.advance(298s);  // the wind-down may have taken one of the 300
  EXPECT_EQ(temp_files().size(), 1u);
  // The print is let go first; the 2 s that follow complete the 300 s (298 + 2), and only then may
  // the file disappear.
  gate_.release();
  clock_.advance(2s);
  // The removal runs on another thread once the manual clock has moved, so the test polls in real
  // time, with a limit.
  const auto give_up = std::chrono::steady_clock::now() + hub::testing::kHangLimit;
  while (!temp_files().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file stayed";
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(PrintJobTest, APartlyWrittenTempPdfIsRemoved) {
  // Writes past 4 KiB fail with EFBIG instead of killing the process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::string big = hub::testing::make_document_pdf(1);
  // Padded with spaces to at least 64 KiB, far above the 4096-byte limit, so the write starts and
  // then breaks off partway.
  big.resize(std::max<std::size_t>(big.size(), 64 * 1024), ' ');
  const json row = {{"id", "partial"},
                    {"device_id", "b2"},
                    {"job_kind", "document"},
                    {"document_content", platform::base64_encode(big)}};
  queue(row);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 4096;
  // The limit holds for the whole process, so it covers just the run and is lifted before the
  // checks.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  run(row);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);

  // The ending is the system's text for EFBIG, which shows that the write failed and not an
  // earlier check.
  EXPECT_EQ(row_in_table("partial").value("error", ""),
            std::string(kTempWriteFailedText) + "File too large");
  EXPECT_THAT(temp_files(), IsEmpty());
  // Nothing reached a print queue: a failed write ends the job before printing.
  EXPECT_THAT(queues_->documents(), IsEmpty());
}

}  // namespace
}  // namespace hub::cloud::test
