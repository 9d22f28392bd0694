// "printer.print_document" and the document job it starts: refusals, the private temporary
// file, the job's outcome, its time limit and the late removal of its file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/diag/diag_files.hpp"
#include "core/diag/diag_state.hpp"
#include "core/platform/base64.hpp"
#include "core/platform/dirs.hpp"
#include "core/print/print_events.hpp"
#include "core/print/test/print_fixture.hpp"
#include "core/print/within_deadline.hpp"
#include "testing/log_capture.hpp"
#include "testing/mdns_responder.hpp"
#include "testing/print_queue_fake.hpp"
#include "testing/test_pdf.hpp"
#include "testing/wait_until.hpp"

namespace hub::print::test {
namespace {

namespace fs = std::filesystem;
namespace pq = platform::print_queue;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends requests through the "printer.print_document" action to a fake queue backend. The runtime
// directory belongs to the test, so temp_files() shows what its own jobs have written.
class DocumentJobTest : public PrintFixture {
 protected:
  void SetUp() override {
    PrintFixture::SetUp();
    env_.set("XDG_RUNTIME_DIR", runtime_dir_.path().string());
    queues_->add_queue("Office");
    // The fixture's environment is taken, changed and handed back before a job is started, so that
    // jobs print to `queues_`.
    PrintTaskEnv env = task_env();
    env.queues = queues_;
    env.engine_folder = HUB_PDF_ENGINE_DIR;
    use_task_env(std::move(env));
    // One printer takes documents; the other is a label printer, needed for the refusal by kind.
    set_printers({printer_entry("spooler:Office", "Laser", "spooler", "Office", "document"),
                  printer_entry("usb:S1", "Zebra", "usb", "S1")});
  }

  static std::string pdf_base64(int pages = 1) {
    return platform::base64_encode(hub::testing::make_pdf(pages, 7.2, 7.2));
  }
  json params(std::string data_base64, std::string device_id = "spooler:Office") {
    return {{"device_id", std::move(device_id)}, {"data_base64", std::move(data_base64)}};
  }
  // Returns the job id, or an empty string when the request was refused, which has then already
  // failed the test. Acceptance says nothing of the outcome: that arrives later through
  // next_event().
  std::string accept(const json& p) {
    const ws::Response r = call_action("printer.print_document", p);
    EXPECT_TRUE(r.ok) << ws::serialize_response(r);
    return r.ok ? r.data->at("job_id").get<std::string>() : std::string();
  }
  // A directory that does not exist yet counts as empty, since it is created for the first
  // document.
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> files;
    const fs::path dir = runtime_dir_.path() / "ternvale-hub";
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    return files;
  }
  // The first check leaves the helper if the request was accepted, because there would be no error
  // to read then.
  void expect_refused(const json& p, std::string_view code, std::string_view message) {
    const ws::Response r = call_action("printer.print_document", p);
    ASSERT_FALSE(r.ok) << p.dump();
    EXPECT_EQ(ws::error_code_name(r.error->code), code) << p.dump();
    EXPECT_EQ(r.error->message, message) << p.dump();
  }

  hub::testing::ScopedEnv env_;
  hub::testing::TempDir runtime_dir_;
  // Shared with the task environment, so a test can read here what its jobs did at the queue.
  std::shared_ptr<pq::FakeBackend> queues_ = std::make_shared<pq::FakeBackend>();
};

TEST_F(DocumentJobTest, RequestsAreCheckedInOrderAndARefusalLeavesNothingBehind) {
  // One byte over 20 MiB. With "%PDF-" in front the document is 6 bytes over the limit; the limit
  // itself is covered by the next test.
  const std::string big(20 * 1024 * 1024 + 1, 'x');
  const std::string tail = "单据文件生成失败，请重试；还不行改用浏览器打印";
  struct Case {
    json p;
    std::string code, message;
  };
  // The base64 messages give the byte value of the bad symbol and its offset: in "JVBE\nRi0x" the
  // line feed is byte 10 at offset 4. The symbols - (45) and _ (95) of the URL alphabet are
  // refused as well, and the 7 characters of "JVBERi0" fail by their length, so padding is
  // required. After decoding, the text must start with all of "%PDF-": neither "%PDF" nor "%PDFx"
  // will do.
  const std::vector<Case> cases = {
      {{{"data_base64", pdf_base64()}}, "BAD_REQUEST", "device_id 和 data_base64 必填"},
      {{{"device_id", "spooler:Office"}}, "BAD_REQUEST", "device_id 和 data_base64 必填"},
      {params("JVBE\nRi0x"), "DOC_INVALID_PDF",
       tail + "（编码损坏: Invalid symbol 10, offset 4.）"},
      {params("JVBERi0"), "DOC_INVALID_PDF", tail + "（编码损坏: Invalid input length: 7）"},
      {params("JVBE-i0x"), "DOC_INVALID_PDF", tail + "（编码损坏: Invalid symbol 45, offset 4.）"},
      {params("JVBE_i0x"), "DOC_INVALID_PDF", tail + "（编码损坏: Invalid symbol 95, offset 4.）"},
      // Size is checked before the printer is looked up.
      {params(platform::base64_encode("%PDF-" + big), "spooler:Nowhere"), "DOC_TOO_LARGE",
       "单据文件太大，请拆分后分批打印"},
      {params(platform::base64_encode("%PDF")), "DOC_INVALID_PDF", tail},
      {params(platform::base64_encode("%PDFx and more")), "DOC_INVALID_PDF", tail},
      {params(pdf_base64(), "spooler:Nowhere"), "DEVICE_NOT_FOUND",
       "未找到打印机: spooler:Nowhere"},
      {params(pdf_base64(), "usb:S1"), "DOC_PRINTER_KIND_MISMATCH",
       "「Zebra」是标签打印机，打单据请选普通打印机"},
  };
  for (const Case& c : cases) expect_refused(c.p, c.code, c.message);
  // Looked at after all cases: no refusal may have written a file or reached the queue.
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(queues_->calls().empty());
}

TEST_F(DocumentJobTest, ADocumentOfExactlyTheLimitIsAccepted) {
  std::string pdf = hub::testing::make_pdf(1, 7.2, 7.2);
  pdf.resize(20 * 1024 * 1024, '\n');  // trailing line feeds: still a PDF
  const std::string job_id = accept(params(platform::base64_encode(pdf)));
  // Matches the job id alone: the point is that the job was accepted and reported, not how it
  // ended.
  EXPECT_THAT(next_event(), HasSubstr("\"job_id\":\"" + job_id + "\""));
}

TEST_F(DocumentJobTest, AnUnwritableTemporaryFileIsAnInternalError) {
  std::ofstream(runtime_dir_.path() / "ternvale-hub") << "a file where the directory must be";
  const ws::Response r = call_action("printer.print_document", params(pdf_base64()));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error->code, ws::ErrorCode::Internal);
  // Only the start of the message is fixed, as the rest carries the reason for the failed write.
  EXPECT_THAT(r.error->message, StartsWith("写入临时文件失败: "));
}

TEST_F(DocumentJobTest, APrintedDocumentIsReportedWithJobIdAndOkOnlyAndItsFileIsGone) {
  hub::testing::LogCapture log({"ws"});
  json p = params(pdf_base64(2));
  p["file_name"] = "order-17.pdf";
  p["copies"] = 150;
  p["paper"] = "A4";
  p["duplex"] = "long";
  const std::string job_id = accept(p);
  const json event = json::parse(next_event());
  // The data is compared as a whole, so an additional field in the event would fail the test.
  EXPECT_EQ(event.at("data"), (json{{"job_id", job_id}, {"ok", true}}));
  // Checked without waiting: once the event has arrived, the file of a printed document must
  // already be gone.
  EXPECT_TRUE(temp_files().empty());
  const auto docs = queues_->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].mode.copies, 99);
  EXPECT_EQ(docs[0].pages.size(), 2u);
  // The 150 copies arrive as 99. The requested A4 is not passed on: the queue gets its default
  // paper, and the log line below says paper=auto.
  EXPECT_EQ(queues_->applied().at(0),
            (pq::JobSettings{pq::Paper::QueueDefault, pq::Sides::TwoSidedLongEdge, 99}));
  // The log counts the bytes of the decoded PDF and not of its base64 text, so the same PDF is
  // built again for its size.
  const auto size = hub::testing::make_pdf(2, 7.2, 7.2).size();
  EXPECT_THAT(
      log.lines_with("printer.print_document 收到任务"),
      ElementsAre(fmt::format("info [Laser|spooler:Office] printer.print_document 收到任务: "
                              "job_id={} file_name=order-17.pdf bytes={} copies=99 "
                              "paper=auto duplex=long",
                              job_id, size)));
  EXPECT_THAT(log.lines_with("文档打印任务成功"),
              ElementsAre("info 文档打印任务成功：job_id=" + job_id + "，打印机=Laser"));
  // The two numbers are successes and failures of the day for this printer; the failing job in the
  // next test gives 0 and 1.
  EXPECT_EQ(
      diag::load_diag_state(platform::hub_home_dir()).daily,
      (std::vector<diag::DiagDailyCounts>{{diag::local_date_today(), "spooler:Office", 1, 0}}));
}

TEST_F(DocumentJobTest, AFailedDocumentIsCountedQueuedLoggedAndPushed) {
  // The printer is known but its queue is missing from the backend, so the request is accepted and
  // the failure comes up inside the job.
  set_printers({printer_entry("spooler:Gone", "Laser", "spooler", "Gone", "document")});
  hub::testing::LogCapture log({"ws", "diag"});
  const std::string job_id = accept(params(pdf_base64(), "spooler:Gone"));
  // One failure takes several forms: the event has the code in brackets before the text, the diag
  // queue keeps the code in its own field and gives the text another beginning, and the log wraps
  // the text in DocFailed.
  const std::string error = "[DOC_PRINT_FAILED] 打开打印机失败: no such queue: Gone";
  EXPECT_EQ(next_event(),
            job_completed_event({job_id, false, error, std::nullopt, std::nullopt}).text());
  EXPECT_TRUE(temp_files().empty());
  const auto queued = diag::load_diag_queue(platform::hub_home_dir());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].error_code, "DOC_PRINT_FAILED");
  EXPECT_EQ(queued[0].message, "本地文档打印失败: 打开打印机失败: no such queue: Gone");
  EXPECT_THAT(
      log.lines_with("文档打印任务失败"),
      ElementsAre("error 文档打印任务失败：job_id=" + job_id +
                  "，打印机=Laser，错误: DocFailed(\"打开打印机失败: no such queue: Gone\")"));
  EXPECT_THAT(
      diag::load_diag_state(platform::hub_home_dir()).daily,
      ::testing::Contains(diag::DiagDailyCounts{diag::local_date_today(), "spooler:Gone", 0, 1}));
}

TEST_F(DocumentJobTest, ATimedOutJobStopsAtThePageBoundaryAndItsFileGoesLater) {
  // The queue takes page 2 only when the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  pq::FakeQueueSetup setup;
  // Runs on the thread that prints. It reports that page 2 was reached, then blocks until
  // `release` is set.
  setup.on_start_page = [&](int page) {
    if (page != 2) return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  queues_->add_queue("Office", setup);

  const std::string job_id = accept(params(pdf_base64(5)));
  {
    std::unique_lock lock(mu);
    // Time may move only when page 2 is held. If it moved sooner, the limit could run out before
    // the job is at the printer, and the event would not have to blame the printer. The real-time
    // limit turns a lost job into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, hub::testing::kHangLimit, [&] { return held; }));
  }
  pass_deadline(120s);
  // Arrives while page 2 is still blocked, so the report does not wait for the printing thread to
  // return.
  EXPECT_EQ(next_event(),
            job_completed_event(
                {job_id, false, "[DOC_PRINT_FAILED] 打印机半天没响应，请检查打印机电源和连接后重试",
                 std::nullopt, std::nullopt})
                .text());
  ASSERT_EQ(temp_files().size(), 1u);  // the queue may still be reading it

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The withdrawal happens on another thread, so it is polled in real time. The same end time also
  // limits the wait for the file below.
  const auto give_up = std::chrono::steady_clock::now() + hub::testing::kHangLimit;
  while (queues_->documents().empty() || !queues_->documents()[0].aborted) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the document was not withdrawn";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(queues_->documents()[0].pages.size(), 2u);  // page 2 ends, page 3 never starts

  // The file of a timed-out job is removed 300 s later, on the test's clock, and not together with
  // the event.
  pass_deadline(300s);
  while (!temp_files().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file stayed";
    std::this_thread::sleep_for(1ms);
  }
}

// The limit is for a queue that stops taking pages: a long document that keeps handing pages
// over prints to its end, however long the whole takes.
TEST_F(DocumentJobTest, ADocumentThatKeepsMovingPastTheLimitPrintsWhole) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Pages up to this number may go on. It starts at 1, so page 1 passes at once and the first stop
  // is at page 2.
  int released = 1;
  pq::FakeQueueSetup setup;
  setup.on_start_page = [&](int page) {
    std::unique_lock lock(mu);
    waiting = page;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= page; });
  };
  // A new backend takes the place of the one from SetUp. The environment holds its own pointer to
  // the old one, so it has to be set again before the job starts.
  queues_ = std::make_shared<pq::FakeBackend>();
  queues_->add_queue("Office", setup);
  PrintTaskEnv env = task_env();
  env.queues = queues_;
  env.engine_folder = HUB_PDF_ENGINE_DIR;
  use_task_env(std::move(env));

  const std::string job_id = accept(params(pdf_base64(5)));
  for (int page = 2; page <= 5; ++page) {
    {
      std::unique_lock lock(mu);
      // The clock may move only after the page has begun. Otherwise the 100 s could be added to
      // the page before, and the two together would exceed the limit.
      ASSERT_TRUE(cv.wait_for(lock, hub::testing::kHangLimit, [&] { return waiting == page; }));
    }
    // Each page takes 100 s of the 120 s limit: 400 s in all.
    deadlines_.wait_for_sleepers(1);
    // The pages start at 0, 100, 200 and 300 s, and the last ends at 400 s. Each stretch stays
    // below 120 s; a limit counted from the start of the job would already have run out in the
    // second round.
    deadlines_.advance(100s);
    {
      std::lock_guard lock(mu);
      released = page;
    }
    cv.notify_all();
  }
  EXPECT_EQ(next_event(),
            job_completed_event({job_id, true, std::nullopt, std::nullopt, std::nullopt}).text());
  EXPECT_EQ(queues_->documents().at(0).pages.size(), 5u);
}

// A job that stands still in the hub's own work is not blamed on the printer.
TEST_F(DocumentJobTest, AJobStuckInTheHubsOwnWorkSaysSo) {
  auto progress = std::make_shared<DocProgress>(deadlines_);
  // Does not end by itself: it loops until a stop is requested. The stop has to come from the
  // deadline, as no progress is reported meanwhile.
  auto stuck = [progress](std::stop_token stop) -> boost::asio::awaitable<int> {
    progress->at_printer.store(false);  // rendering
    while (!stop.stop_requested()) co_await rt::system_clock().sleep(1ms);
    co_return 0;
  };
  const PrintTaskEnv env = task_env();
  auto bounded = within_progress_deadline<int>(stuck, 120s, env, progress);
  // Shared by the test and the spawned task. The outer optional is empty until a result is in,
  // which keeps "not finished" apart from a value and from an error.
  auto outcome = std::make_shared<std::optional<std::expected<int, NoResult>>>();
  // Takes its operands as parameters because those are kept in the coroutine's frame. Captures
  // would stay in the lambda object, which the coroutine may outlive.
  auto run = [](auto op, auto out) -> boost::asio::awaitable<void> {
    *out = co_await std::move(op);
  };
  rt::Task task = rt::spawn(runtime_.executor(), run(std::move(bounded), outcome));
  pass_deadline(120s);
  ASSERT_TRUE(hub::testing::wait_until([&] { return task.is_finished(); }));
  ASSERT_TRUE(outcome->has_value());
  ASSERT_FALSE(outcome->value().has_value());
  EXPECT_TRUE(outcome->value().error().timed_out);
  // This flag separates the two kinds of timeout: here the limit passed while the job was not at
  // the printer, so the printer must not be named as the cause.
  EXPECT_FALSE(outcome->value().error().stalled_at_printer);
}

}  // namespace
}  // namespace hub::print::test

namespace hub::print::test {
namespace {

// "printer.discover" answers at once; each request leads to its own "printer.discovered".
class DiscoveryJobTest : public PrintFixture {
 protected:
  void SetUp() override {
    PrintFixture::SetUp();
    PrintTaskEnv env = task_env();
    // An empty fake bus keeps devices of the machine that runs the test out of the result, which
    // leaves the network printer as the one find.
    env.usb = std::make_shared<platform::usb::FakeBackend>();
    // The members are constructed before SetUp runs, so the responder already has its port.
    env.mdns_target = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                     responder_.port());
    env.mdns_window = 300ms;
    use_task_env(std::move(env));
  }

  hub::testing::MdnsResponder responder_{{{.instance = "ZD421 Front",
                                           .type = "_pdl-datastream._tcp.local.",
                                           .host = "zd421.local.",
                                           .port = 9100,
                                           .txt = {"ty=Zebra ZD421"},
                                           .addresses = {"192.168.1.7"}}}};
};

TEST_F(DiscoveryJobTest, EachRequestStartsADiscoveryThatPushesWhatItFound) {
  // The second request comes without waiting for the first discovery to end. It must be accepted
  // as well and must not be merged with the first.
  for (int i = 0; i < 2; ++i) {
    const ws::Response r = call_action("printer.discover");
    ASSERT_TRUE(r.ok) << ws::serialize_response(r);
    EXPECT_EQ(*r.data, (json{{"started", true}}));
  }
  const std::string expected =
      printers_discovered_event({{{"net:192.168.1.7:9100", "Zebra ZD421", std::nullopt, "network",
                                   "192.168.1.7:9100", "unknown", "label"}}})
          .text();
  // Both discoveries ask the same responder, so their events are equal and it does not matter
  // which comes first.
  EXPECT_EQ(next_event(), expected);
  EXPECT_EQ(next_event(), expected);
}

}  // namespace
}  // namespace hub::print::test
