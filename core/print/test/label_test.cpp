#include "core/print/label.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/print/test/print_test_support.hpp"
#include "core/rt/task.hpp"
#include "testing/fake_printer.hpp"

namespace hub::print {
namespace {

using namespace std::chrono_literals;
using hub::testing::FakePrinter;
using test::network_printer;
using ::testing::HasSubstr;

base::PaperSize paper(float w, float h) { return base::PaperSize{w, h, "manual"}; }

TEST(ClampLabelCopies, Bounds) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1},     {1, 1},      {2, 2},
      {999, 999}, {1000, 999}, {std::numeric_limits<std::uint32_t>::max(), 999}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clamp_label_copies(in), out) << in;
}

struct PaperCase {
  base::PaperSize loaded;
  base::PaperSize required;
  bool fits;
};

TEST(LabelFitsPaper, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PaperCase cases[] = {
      {paper(4, 6), paper(4, 6), true},
      {paper(4, 6), paper(4.02f, 6.02f), true},
      {paper(4, 6), paper(3, 2), true},
      {paper(4, 6), paper(4.021f, 6), false},
      {paper(4, 6), paper(4.03f, 6), false},
      {paper(4, 6), paper(4, 6.03f), false},
      // Not rotated to fit.
      {paper(4, 6), paper(6, 4), false},
      // 8 + 0.02 rounds up to 8.02 in 32 bits (in 64 bits it stays below).
      {paper(8, 8), paper(8.02f, 8), true},
      {paper(4, 6), paper(nan, 6), false},
      {paper(4, 6), paper(4, nan), false},
      {paper(nan, 6), paper(4, 6), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_fits_paper(c.loaded, c.required), c.fits)
        << c.required.w_in << "x" << c.required.h_in << " on " << c.loaded.w_in << "x"
        << c.loaded.h_in;
  }
}

class PrintZpl : public test::PrintTest {};

TEST_F(PrintZpl, NetworkCopiesAreClamped) {
  const std::string label = "^XA^XZ";
  const std::pair<std::uint32_t, std::size_t> cases[] = {{0, 1}, {3, 3}, {1000, 999}};
  for (const auto& [copies, sent] : cases) {
    FakePrinter fake;
    const auto r =
        run(print_zpl(network_printer(fake.address()), label, copies, std::nullopt, env()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, PrintOutcome::Printed);
    fake.wait_client_ends(1);
    ASSERT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(fake.received()[0].size(), sent * label.size()) << copies;
  }
  EXPECT_THAT(diag_.text(),
              HasSubstr("info [Zebra 1|dev-1] print_zpl 入口: connection=network kind=label "
                        "address=127.0.0.1:"));
  EXPECT_THAT(diag_.text(), HasSubstr(" bytes=6 copies=999\n"));
  EXPECT_THAT(diag_.text(), HasSubstr(" bytes=6 copies=1\n"));
}

TEST_F(PrintZpl, PaperTooSmallIsRefusedBeforeSending) {
  FakePrinter fake;
  auto printer = network_printer(fake.address(), "仓库一号");
  printer.paper = paper(4, 6);
  const auto r = run(print_zpl(printer, "^XA^XZ", 1, paper(4.5f, 6), env()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::paper_too_small(
                           "「仓库一号」现在装的是 4x6 纸，这张标签需要 4.5x6，打上去会裁掉内容。"
                           "请换大纸，或改选装了大纸的打印机。"));
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(PrintZpl, PaperCheckNeedsBothSizes) {
  for (int i = 0; i < 2; ++i) {
    FakePrinter fake;
    auto printer = network_printer(fake.address());
    std::optional<base::PaperSize> required = paper(10, 10);
    if (i == 0) {
      required.reset();
      printer.paper = paper(1, 1);
    }
    const auto r = run(print_zpl(printer, "^XA^XZ", 1, required, env()));
    EXPECT_TRUE(r) << i;
  }
}

TEST_F(PrintZpl, RefusalsBeforeAnyDevice) {
  struct Case {
    std::string kind;
    std::string connection;
    std::optional<base::PaperSize> loaded;
    PrintError expected;
  };
  const Case cases[] = {
      // The kind is checked first: before the paper and whatever the connection.
      {"document", "network", paper(1, 1),
       PrintError::bad_address(
           "「P」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机")},
      {"document", "usb", std::nullopt,
       PrintError::bad_address(
           "「P」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机")},
      {"label", "spooler", std::nullopt,
       PrintError::bad_address(
           "Windows 打印队列不支持标签（ZPL）直通打印，请把标签打印机改用 USB 或网口连接")},
      {"label", "Network", std::nullopt, PrintError::bad_address("未知连接方式: Network")},
      {"label", "", std::nullopt, PrintError::bad_address("未知连接方式: ")},
      // Only "document" is refused; any other kind text prints.
      {"Document", "serial", std::nullopt, PrintError::bad_address("未知连接方式: serial")},
  };
  FakePrinter fake;
  for (const auto& c : cases) {
    auto printer = network_printer(fake.address(), "P");
    printer.kind = c.kind;
    printer.connection = c.connection;
    printer.paper = c.loaded;
    const auto r = run(print_zpl(printer, "^XA^XZ", 1, paper(4, 6), env()));
    ASSERT_FALSE(r) << c.kind << " " << c.connection;
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(PrintZpl, StopBeforeTheFirstCopySendsNothing) {
  FakePrinter fake;
  std::stop_source stop;
  stop.request_stop();
  const auto r = run(print_zpl(network_printer(fake.address()), "^XA^XZ", 2, std::nullopt, env(),
                               stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::timeout());
  EXPECT_EQ(fake.connections(), 0u);
}

// ---------------------------------------------------------------- USB

class UsbPrintZpl : public test::UsbPrintTest {
 protected:
  using Write = platform::usb::FakeWrite;
  using Transfer = platform::usb::FakeTransfer;
};

TEST_F(UsbPrintZpl, OneTransferPerCopyThenReleased) {
  const std::string label = "^XA^FDone^FS^XZ";
  const auto r = run(print_zpl(test::usb_printer(), label, 3, std::nullopt, env()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PrintOutcome::Printed);
  EXPECT_EQ(bus_->writes(),
            (std::vector<Write>{{0, 0x01, label}, {0, 0x01, label}, {0, 0x01, label}}));
  EXPECT_EQ(bus_->open_handles(), 0u);
  EXPECT_EQ(bus_->events().back(), "close #0");
  EXPECT_THAT(diag_lines_with("usb"), ::testing::IsSupersetOf({
                                          "[P|p-1] usb open/claim 完成，OUT 端点=0x01，开始写入",
                                          "[P|p-1] usb 写开始: 第 1/3 份，15 字节，端点=0x01",
                                          "[P|p-1] usb 写返回 Ok: 第 1/3 份，用时 0ms",
                                          "[P|p-1] usb 写开始: 第 3/3 份，15 字节，端点=0x01",
                                          "[P|p-1] usb 写返回 Ok: 第 3/3 份，用时 0ms",
                                          "[P|p-1] usb print 完成: 3 份全部写完",
                                      }));
  EXPECT_EQ(diag_lines_with("print_zpl 入口"),
            std::vector<std::string>{"[P|p-1] print_zpl 入口: connection=usb kind=label "
                                     "address=S1 bytes=15 copies=3"});
}

TEST_F(UsbPrintZpl, EmptyLabelIsStillTransferred) {
  const auto r = run(print_zpl(test::usb_printer(), "", 0, std::nullopt, env()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bus_->writes(), (std::vector<Write>{{0, 0x01, ""}}));
}

TEST_F(UsbPrintZpl, FailedSecondCopyLeavesOnePrinted) {
  bus_->script_out(Transfer::complete());
  bus_->script_out(Transfer::fail("Pipe error"));
  const auto r = run(print_zpl(test::usb_printer(), "^XA^XZ", 3, std::nullopt, env()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::io("USB 发送失败: Pipe error"));
  EXPECT_EQ(bus_->writes().size(), 1u);
  EXPECT_EQ(bus_->open_handles(), 0u);
  EXPECT_THAT(diag_lines_with("usb 写返回 Err"),
              ::testing::ElementsAre("[P|p-1] usb 写返回 Err: 第 2/3 份，用时 0ms: Pipe error"));
  EXPECT_TRUE(diag_lines_with("第 3/3 份").empty());
}

TEST_F(UsbPrintZpl, TransferNotDoneInTimeIsATimeout) {
  bus_->script_out(Transfer::stall());
  PrintLimits limits;
  limits.usb_copy_write = 1s;
  const auto r = run(print_zpl(test::usb_printer(), "^XA^XZ", 2, std::nullopt, env(limits)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::timeout());
  EXPECT_TRUE(bus_->writes().empty());
  EXPECT_THAT(bus_->events(), ::testing::Contains("cancel #0 0x01"));
  EXPECT_THAT(
      diag_lines_with("usb 写超时触发"),
      ::testing::ElementsAre("[P|p-1] usb 写超时触发: 第 1/2 份，1s 无响应（USB_WRITE_TIMEOUT）"));
  EXPECT_TRUE(diag_lines_with("第 2/2 份").empty());
  EXPECT_EQ(bus_->open_handles(), 0u);
}

TEST_F(UsbPrintZpl, OpenErrorsAreTheResult) {
  const auto missing = run(print_zpl(test::usb_printer("S9"), "^XA^XZ", 1, std::nullopt, env()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PrintError::offline("未找到 USB 打印机: P"));
  EXPECT_TRUE(diag_lines_with("open/claim 完成").empty());
  EXPECT_TRUE(bus_->writes().empty());
}

TEST_F(UsbPrintZpl, StopEndsTheTransferInFlightAndStartsNoOtherCopy) {
  bus_->script_out(Transfer::stall());
  PrintLimits limits;
  limits.usb_copy_write = 1h;
  std::stop_source stop;
  auto f = start(
      print_zpl(test::usb_printer(), "^XA^XZ", 3, std::nullopt, env(limits), stop.get_token()));
  bus_->wait_stalled();
  stop.request_stop();
  const auto r = test::get_or_fail(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::timeout());
  EXPECT_TRUE(bus_->writes().empty());
  EXPECT_THAT(bus_->events(), ::testing::Contains("cancel #0 0x01"));
  EXPECT_TRUE(diag_lines_with("第 2/3 份").empty());
  EXPECT_EQ(bus_->open_handles(), 0u);
}

TEST_F(UsbPrintZpl, AbandonedCallCancelsItsTransferAndReleases) {
  bus_->script_out(Transfer::stall());
  PrintLimits limits;
  limits.usb_copy_write = 1h;
  auto task = rt::spawn(rt_.executor(), [](PrintEnv e) -> boost::asio::awaitable<void> {
    (void)co_await print_zpl(test::usb_printer(), "^XA^XZ", 3, std::nullopt, e);
  }(env(limits)));
  bus_->wait_stalled();
  task.abort();
  run(task.join());
  wait_released();
  EXPECT_TRUE(bus_->writes().empty());
  EXPECT_THAT(bus_->events(), ::testing::Contains("cancel #0 0x01"));
  EXPECT_TRUE(diag_lines_with("第 2/3 份").empty());
}

}  // namespace
}  // namespace hub::print
