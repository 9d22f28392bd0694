/*
 * Tests the parts a print job is built from, without going through the dispatcher: the error text
 * of a failed job, the diagnostics event made from it, the status probe and a label job run
 * directly. The probe runs on the runtime while the test thread moves the manual clock, so its
 * two-second limit is reached without waiting for it.
 */
#include "core/print/print_tasks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/diag/diag_state.hpp"
#include "core/platform/dirs.hpp"
#include "core/print/print_texts.hpp"
#include "core/print/test/print_fixture.hpp"
#include "testing/fake_printer.hpp"

namespace hub::print::test {
namespace {

using hub::testing::FakePrinter;

// Errors of the USB transfer, of I/O, a bad address and a timeout share PRINT_FAILED; the other
// kinds have a code of their own, which must stay distinct for whoever reads the event.
TEST(JobErrorText, CodeInBracketsThenTheTextForPeople) {
  struct Case {
    PrintError error;
    std::string text;
  };
  const Case cases[] = {
      {PrintError::offline("离线"), "[PRINTER_OFFLINE] 离线"},
      {PrintError::winusb_driver_required("驱动"), "[USB_DRIVER_WINUSB_REQUIRED] 驱动"},
      {PrintError::usb_failed("u"), "[PRINT_FAILED] u"},
      {PrintError::io("i"), "[PRINT_FAILED] i"},
      {PrintError::bad_address("b"), "[PRINT_FAILED] b"},
      {PrintError::timeout(), "[PRINT_FAILED] " + std::string(kTimeoutMessage)},
      {PrintError::paper_too_small("p"), "[PAPER_TOO_SMALL] p"},
      {PrintError::doc_failed("d"), "[DOC_PRINT_FAILED] d"},
  };
  for (const Case& c : cases) EXPECT_EQ(job_error_text(c.error), c.text) << c.error;
}

// The message is the caller's prefix followed by the bare text, without the bracketed code, which
// has its own field. A printer without a known model leaves that field empty.
TEST(PrintFailureDiagEvent, CarriesThePrinterAndTheJob) {
  auto printer = printer_entry("usb:0A5F", "Zebra", "usb", "S1");
  auto event = print_failure_diag_event("本地打印失败: ", PrintError::timeout(), printer, "j-1");
  base::DiagEvent expected;
  expected.level = "error";
  expected.step = "print_local";
  expected.error_code = "PRINT_FAILED";
  expected.message = "本地打印失败: " + std::string(kTimeoutMessage);
  expected.device_id = "usb:0A5F";
  expected.job_id = "j-1";
  expected.printer = base::DiagEventPrinter{"Zebra", std::nullopt, "usb"};
  EXPECT_EQ(event, expected);

  printer.model = "ZD421";
  event = print_failure_diag_event("x: ", PrintError::offline("o"), printer, "j-2");
  EXPECT_EQ(event.printer->model, "ZD421");
  EXPECT_EQ(event.message, "x: o");
  EXPECT_EQ(event.error_code, "PRINTER_OFFLINE");
}

class StatusProbe : public PrintFixture {
 protected:
  // Returns at once and leaves the probe running, so that the test can drive the fake printer and
  // the clock before it asks for the result.
  std::future<std::optional<ProbedPrinter>> start_probe(base::PrinterEntry printer) {
    return boost::asio::co_spawn(runtime_.executor(),
                                 probe_printer_status(std::move(printer), task_env()),
                                 boost::asio::use_future);
  }
};

TEST_F(StatusProbe, AnswerWithinTheLimitIsTheState) {
  // Only the third flag, head up, is set, which must give HeadOpen. The clock is never moved, so
  // the state can come only from the answer.
  FakePrinter fake(FakePrinter::Script::host_status(host_status_reply(false, false, true, false)));
  const auto printer = printer_entry("n", "N", "network", fake.address());
  auto probed = start_probe(printer).get();
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->printer, printer);
  EXPECT_EQ(probed->state, PrinterState::HeadOpen);
}

TEST_F(StatusProbe, SilentPrinterIsUnknownAtTwoSecondsAndItsConnectionIsClosed) {
  FakePrinter silent(FakePrinter::Script::host_status(std::nullopt));
  auto f = start_probe(printer_entry("n", "N", "network", silent.address()));
  // The query has to be out before time moves, so that the deadline falls into the wait for the
  // answer and not into the connect.
  silent.wait_received(5);
  pass_deadline(2s);
  const auto probed = f.get();
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->state, PrinterState::Unknown);
  // The read had an hour left: only the stop at the deadline ends the connection.
  silent.wait_client_ends(1);
}

// The two seconds cover the connect as well: its own limit is an hour, so without the probe's
// deadline this would hang.
TEST_F(StatusProbe, PrinterThatNeverAcceptsIsUnknownAtTwoSeconds) {
  hub::testing::SilentHost host;
  auto f = start_probe(printer_entry("n", "N", "network", host.address()));
  pass_deadline(2s);
  EXPECT_EQ(f.get()->state, PrinterState::Unknown);
}

TEST_F(PrintFixture, JobWithNobodyListeningStillCountsItsOutcome) {
  FakePrinter fake;
  auto printer = printer_entry("n", "N", "network", fake.address());
  // A bus of its own that nobody subscribes to, instead of the fixture's, which events_rx_ listens
  // on.
  ws::EventBus unheard;
  LabelJob job{.printer = printer,
               .zpl = "^XA^XZ",
               .required_paper = std::nullopt,
               .copies = 1,
               .job_id = "j"};
  // Returns when the job is over, so the tally can be read right away without waiting for an
  // event.
  runtime_.block_on(run_print_label_job(std::move(job), task_env(), {diag_, unheard}));
  const auto daily = diag::load_diag_state(platform::hub_home_dir()).daily;
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0].ok, 1u);
}

}  // namespace
}  // namespace hub::print::test
