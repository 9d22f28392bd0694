// Documents through the real ternvale-hub: a PDF on a queue of a private cupsd, raw on a
// network printer, the refusals of the request, and what becomes of the temporary file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/hub.hpp"
#include "app/test/running_hub.hpp"
#include "core/platform/base64.hpp"
#include "core/rt/process.hpp"
#include "testing/fake_printer.hpp"
#include "testing/print_queue_fake.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/request_harness.hpp"
#include "testing/temp_env.hpp"
#include "testing/test_pdf.hpp"
#include "testing/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::app::test::eventually;
using hub::app::test::RunningHub;
using nlohmann::json;

// A paired connection to a hub whose documents go to `cups` and whose temporary files go
// below `runtime_dir`.
struct DocumentHub {
  // Members are destroyed in reverse order: the client goes first, then the hub, and the folder
  // the hub writes to goes last.
  hub::testing::TempDir runtime_dir;
  RunningHub hub;
  // Empty until start() has connected; call() and job_completed() dereference it unchecked, so
  // start() must have succeeded before them.
  std::optional<hub::testing::SimpleWsClient> client;
  std::string token;
  int next_id = 0;

  ::testing::AssertionResult start(const std::string& cups_server) {
    // A process gets its environment when it is launched, so this has to be set before
    // hub.start().
    hub.extra_env = {{"CUPS_SERVER", cups_server},
                     {"XDG_RUNTIME_DIR", runtime_dir.path().string()}};
    if (auto started = hub.start(); !started) return started;
    auto c = hub::testing::SimpleWsClient::connect(hub.port, 10s);
    if (!c) return ::testing::AssertionFailure() << c.error();
    client.emplace(std::move(*c));
    token = hub.pair(*client);
    if (token.empty()) return ::testing::AssertionFailure() << "not paired";
    return ::testing::AssertionSuccess();
  }

  // The id is counted up before use, so requests carry "1", "2" and so on, and no two on this
  // connection share one.
  json call(const std::string& action, const json& params) {
    return hub::app::test::call_action(*client, std::to_string(++next_id), action, token, params);
  }

  // A failed ASSERT leaves only this function; the calling test runs on with the failure recorded.
  void register_printer(const std::string& device_id, const std::string& kind) {
    const json r = call("device.register",
                        {{"device_id", device_id}, {"name", "Office " + kind}, {"kind", kind}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }

  // Reads on until the event of this job comes and drops everything else, including the events of
  // other jobs, so jobs must be awaited in the order they finish. The 60 s apply to each message,
  // not to the whole wait. On an error the result has "lost" and no "ok", so callers pick the
  // default for "ok" that makes their check fail.
  json job_completed(const std::string& job_id) {
    for (;;) {
      auto msg = client->recv_text(60s);
      if (!msg) return {{"lost", msg.error()}};
      const json j = json::parse(*msg);
      if (j.value("event", "") == "print.job_completed" && j["data"]["job_id"] == job_id) {
        return j["data"];
      }
    }
  }

  // A missing folder counts as no files, since directory_iterator would throw on it.
  std::size_t temp_files() const {
    const fs::path dir = runtime_dir.path() / "ternvale-hub";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

// Gives -1 when pdfinfo cannot run, fails or prints no page count. The scratch file lies beside
// the ternvale-hub folder, not in it, so temp_files() does not count it.
int pdf_pages(const std::string& pdf, const fs::path& scratch) {
  const fs::path file = scratch / "out.pdf";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // pdfinfo reads it.
  std::ofstream(file, std::ios::binary) << pdf;
  auto out = hub::rt::run_capture({"pdfinfo", file.string()}, 20s);
  if (!out || !out->status.success()) return -1;
  const auto at = out->out.find("Pages:");
  // The 6 is the length of "Pages:", and stoi skips the blanks after it: "Pages:   3" gives 3.
  return at == std::string::npos ? -1 : std::stoi(out->out.substr(at + 6));
}

TEST(HubDocuments, PrintsAPdfOnACupsQueueAsOneJobWithItsSettings) {
  if (!hub::testing::PrivateCupsd::installed()) GTEST_SKIP() << "cupsd is not installed";
  hub::testing::PrivateCupsd cupsd;
  cupsd.add_queue("office");
  DocumentHub h;
  ASSERT_TRUE(h.start(cupsd.server()));
  h.register_printer("spooler:office", "document");

  // The page size is A4 in points: 210 mm / 25.4 * 72 = 595.276 and 297 mm gives 841.89.
  const json sent = h.call(
      "printer.print_document",
      {{"device_id", "spooler:office"},
       {"data_base64", hub::platform::base64_encode(hub::testing::make_pdf(3, 595.276, 841.89))},
       {"file_name", "order.pdf"},
       {"copies", 2},
       {"paper", "a4"},
       {"duplex", "long"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const json done = h.job_completed(sent["data"]["job_id"]);
  // Comparing the whole object also rules out an error or any other field beside these two.
  EXPECT_EQ(done, (json{{"job_id", sent["data"]["job_id"]}, {"ok", true}}));

  const auto jobs = cupsd.wait_jobs_done("office");
  // Two copies must be one job with a copies attribute, not two jobs.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "Ternvale Document");
  EXPECT_EQ(jobs[0].copies, 2);
  EXPECT_EQ(jobs[0].sides, "two-sided-long-edge");
  EXPECT_EQ(jobs[0].media, "iso_a4_210x297mm");
  EXPECT_EQ(jobs[0].state, "completed");
  // Three pages and not six: the copies must not be multiplied into the document itself.
  EXPECT_EQ(pdf_pages(cupsd.output("office"), h.runtime_dir.path()), 3);
  EXPECT_EQ(h.temp_files(), 0u);
}

TEST(HubDocuments, RawPrintersGetTheFilePerCopyAndRefusalsLeaveNoFile) {
  if (!hub::testing::PrivateCupsd::installed()) GTEST_SKIP() << "cupsd is not installed";
  hub::testing::PrivateCupsd cupsd;
  hub::testing::FakePrinter printer;
  DocumentHub h;
  ASSERT_TRUE(h.start(cupsd.server()));
  const std::string net = "net:" + printer.address();
  h.register_printer(net, "document");
  // Registering works although cupsd has no such queue; the error is expected only when a document
  // is printed.
  h.register_printer("spooler:missing", "document");
  h.register_printer("net:127.0.0.1:9", "label");

  const std::string pdf = hub::testing::make_pdf(1, 200, 200);
  const json raw = h.call(
      "printer.print_document",
      {{"device_id", net}, {"data_base64", hub::platform::base64_encode(pdf)}, {"copies", 3}});
  ASSERT_TRUE(raw.value("ok", false)) << raw.dump();
  const json raw_done = h.job_completed(raw["data"]["job_id"]);
  EXPECT_EQ(raw_done.value("ok", false), true) << raw_done.dump();
  // Waits for the bytes of all three copies, so that the comparison does not see a partial
  // transfer.
  printer.wait_received(3 * pdf.size());
  EXPECT_EQ(printer.received().at(0), pdf + pdf + pdf);

  // The request is accepted and the failure comes later, in the completion event, unlike the
  // refusals below.
  const json lost = h.call(
      "printer.print_document",
      {{"device_id", "spooler:missing"}, {"data_base64", hub::platform::base64_encode(pdf)}});
  ASSERT_TRUE(lost.value("ok", false)) << lost.dump();
  const json failed = h.job_completed(lost["data"]["job_id"]);
  EXPECT_EQ(failed.value("ok", true), false) << failed.dump();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // text after it is left open.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("[DOC_PRINT_FAILED] 打开打印机失败: ", 0), 0u)
      << failed.dump();

  // These requests are refused in the reply itself, so there is no job to wait for.
  struct Refusal {
    json params;
    std::string code;
  };
  for (const Refusal& r : {
           // In order: no data at all, base64 with a line break inside, a file of just four bytes,
           // a printer registered for labels, and a device that was never registered, unlike
           // spooler:missing above.
           Refusal{{{"device_id", net}}, "BAD_REQUEST"},
           Refusal{{{"device_id", net}, {"data_base64", "JVBE\nRi0x"}}, "DOC_INVALID_PDF"},
           Refusal{{{"device_id", net}, {"data_base64", hub::platform::base64_encode("%PDF")}},
                   "DOC_INVALID_PDF"},
           Refusal{{{"device_id", "net:127.0.0.1:9"},
                    {"data_base64", hub::platform::base64_encode(pdf)}},
                   "DOC_PRINTER_KIND_MISMATCH"},
           Refusal{{{"device_id", "spooler:nowhere"},
                    {"data_base64", hub::platform::base64_encode(pdf)}},
                   "DEVICE_NOT_FOUND"},
       }) {
    const json reply = h.call("printer.print_document", r.params);
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], r.code) << reply.dump();
  }
  // Covers the finished raw job and the failed one as well as the refusals.
  EXPECT_EQ(h.temp_files(), 0u);
}

// In process, with the job's limit shortened: the file outlives the time-out until the delay.
TEST(HubDocuments, ATimedOutDocumentKeepsItsFileUntilTheDelay) {
  hub::testing::TempHome home;
  hub::testing::TempDir runtime_dir;
  hub::testing::ScopedEnv env;
  // The hub runs inside this process here, so the variable is set in the test's own environment,
  // before the hub is made.
  env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());

  // Declared before the hub and so destroyed after it, because the page callback holds references
  // to all three.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto queues = std::make_shared<hub::platform::print_queue::FakeBackend>();
  hub::platform::print_queue::FakeQueueSetup setup;
  // Holds the job at the start of its page until release is set, far beyond the job's limit.
  setup.on_start_page = [&](int) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  queues->add_queue("slow", setup);

  hub::base::HubConfig config = hub::testing::paired_test_config();
  hub::base::PrinterEntry p;
  p.device_id = "spooler:slow";
  p.name = "Slow";
  p.connection = "spooler";
  p.address = "slow";
  p.kind = "document";
  config.printers.push_back(p);
  hub::app::HubOptions options;
  options.print_queues = queues;
  // The job times out after 0.3 s, while the file is kept for another 1.5 s; that gap leaves time
  // to see it still there.
  options.document_job_limit = 300ms;
  options.late_document_delete = 1500ms;
  std::promise<std::uint16_t> bound;
  // Port 0 lets the system choose a free port, and on_listening hands the real one to the test
  // through the promise.
  options.ws.port = 0;
  options.ws.on_listening = [&](boost::asio::ip::tcp::endpoint e) { bound.set_value(e.port()); };
  hub::app::Hub hub(config, options);
  hub.start_ws_service();
  auto client = hub::testing::SimpleWsClient::connect(bound.get_future().get(), 10s);
  ASSERT_TRUE(client) << client.error();

  const json request = {
      {"id", "d"},
      {"action", "printer.print_document"},
      {"token", hub::testing::kTestToken},
      {"params",
       {{"device_id", "spooler:slow"},
        {"data_base64", hub::platform::base64_encode(hub::testing::make_pdf(2, 7.2, 7.2))}}}};
  auto reply = client->request("d", request.dump(), 10s);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(json::parse(*reply).value("ok", false)) << *reply;
  const fs::path dir = runtime_dir.path() / "ternvale-hub";
  std::optional<json> done;
  // Only one job is sent, so the first completion event must be its own and the job id need not be
  // compared.
  while (!done) {
    auto msg = client->recv_text(20s);
    ASSERT_TRUE(msg) << msg.error();
    const json j = json::parse(*msg);
    if (j.value("event", "") == "print.job_completed") done = j["data"];
  }
  EXPECT_EQ((*done)["error"], "[DOC_PRINT_FAILED] 打印机半天没响应，请检查打印机电源和连接后重试");
  EXPECT_FALSE(fs::is_empty(dir));  // still there just after the time-out
  {
    // Changing the flag under the mutex means the callback cannot miss the wake-up between testing
    // it and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir); }));
  // The released job must end as aborted, not go on to print pages already reported as failed.
  EXPECT_TRUE(queues->documents().at(0).aborted);
  hub.stop();
}

}  // namespace
