#include "core/print/printer_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/print/test/print_test_support.hpp"
#include "testing/fake_printer.hpp"

namespace hub::print {
namespace {

using namespace std::chrono_literals;
using hub::testing::FakePrinter;
using test::network_printer;
using State = PrinterState;

class NetworkStatus : public test::PrintTest {
 protected:
  State query(const base::PrinterEntry& printer) {
    return run(query_printer_status(printer, env()));
  }
};

struct ReplyCase {
  std::string name;
  std::string reply;
  State expected;
};

TEST_F(NetworkStatus, ReplyBecomesTheState) {
  const ReplyCase cases[] = {
      {"ready",
       "\x02"
       "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n"
       "\x02"
       "001,0,0,0,0,2,4,0,00000000,1,000\x03\r\n",
       State::Ready},
      {"paper out",
       "\x02"
       "030,1,0\x03",
       State::OutOfPaper},
      {"head open",
       "\x02"
       "030,0,0,1245,000,0,0,0,000,0,0,0\x03\r\n"
       "\x02"
       "001,0,1,0,0,2,4,0,00000000,1,000\x03\r\n",
       State::HeadOpen},
      {"no frame", "garbage", State::Unknown},
      {"closed without an answer", "", State::Unknown},
  };
  for (const auto& c : cases) {
    FakePrinter fake(FakePrinter::Script::host_status(c.reply));
    EXPECT_EQ(query(network_printer(fake.address())), c.expected) << c.name;
    EXPECT_THAT(fake.received(), ::testing::ElementsAre("~HS\r\n")) << c.name;
  }
  EXPECT_EQ(diag_.text(), "");
}

TEST_F(NetworkStatus, RefusedIsOffline) {
  hub::testing::RefusedPort refused;
  EXPECT_EQ(query(network_printer(refused.address())), State::Offline);
}

TEST_F(NetworkStatus, BadPortIsUnknown) {
  EXPECT_EQ(query(network_printer("10.0.0.1:99999")), State::Unknown);
}

TEST_F(NetworkStatus, NoConnectionWithinThreeSecondsIsOffline) {
  hub::testing::SilentHost silent;
  auto f = start(query_printer_status(network_printer(silent.address()), env()));
  pass_limit(3s);
  EXPECT_EQ(test::get_or_fail(f), State::Offline);
}

TEST_F(NetworkStatus, NoAnswerWithinFiveSecondsIsUnknown) {
  FakePrinter silent(FakePrinter::Script::host_status(std::nullopt));
  auto f = start(query_printer_status(network_printer(silent.address()), env()));
  silent.wait_received(5);
  pass_limit(5s);
  EXPECT_EQ(test::get_or_fail(f), State::Unknown);
  // The connection is closed once the query gave up.
  silent.wait_client_ends(1);
}

TEST_F(NetworkStatus, StoppedWhileWaitingIsUnknownAndCloses) {
  FakePrinter silent(FakePrinter::Script::host_status(std::nullopt));
  std::stop_source stop;
  auto f = start(query_printer_status(network_printer(silent.address()), env(), stop.get_token()));
  silent.wait_received(5);
  stop.request_stop();
  EXPECT_EQ(test::get_or_fail(f), State::Unknown);
  silent.wait_client_ends(1);
}

TEST_F(NetworkStatus, OtherConnectionsAreUnknownWithoutAnyIo) {
  FakePrinter fake(
      FakePrinter::Script::host_status("\x02"
                                       "0,0\x03"));
  for (const char* connection : {"spooler", "Network", "USB", ""}) {
    auto p = network_printer(fake.address());
    p.connection = connection;
    EXPECT_EQ(query(p), State::Unknown) << connection;
  }
  EXPECT_EQ(fake.connections(), 0u);
  EXPECT_EQ(diag_.text(), "");
}

// ---------------------------------------------------------------- USB

class UsbStatus : public test::UsbPrintTest {
 protected:
  using Transfer = platform::usb::FakeTransfer;
  explicit UsbStatus(bool with_in_endpoint = true) : UsbPrintTest(with_in_endpoint) {}

  State query(const base::PrinterEntry& printer, PrintLimits limits = {}) {
    return run(query_printer_status(printer, env(limits)));
  }
  std::vector<std::string> status_lines() const { return diag_lines_with("usb status"); }
};

TEST_F(UsbStatus, ReplyBecomesTheState) {
  const std::string reply =
      "\x02"
      "030,1,0,1245,000,0,0,0,000,0,0,0\x03\r\n";
  bus_->script_in(Transfer::complete(reply));
  EXPECT_EQ(query(test::usb_printer()), State::OutOfPaper);
  EXPECT_EQ(bus_->writes(), (std::vector<platform::usb::FakeWrite>{{0, 0x01, "~HS\r\n"}}));
  EXPECT_EQ(bus_->open_handles(), 0u);
  EXPECT_EQ(status_lines(), (std::vector<std::string>{
                                "[P|p-1] usb status 查询开始（~HS）",
                                "[P|p-1] usb status 写 ~HS: OUT=0x01 IN=0x81",
                                "[P|p-1] usb status ~HS 已写，开始读响应",
                                "[P|p-1] usb status 读到 36 字节，解析结果=out_of_paper",
                                "[P|p-1] usb status 查询结束: out_of_paper",
                            }));
}

TEST_F(UsbStatus, NoAnswerInTimeIsUnknown) {
  PrintLimits limits;
  limits.status_usb_read = 1s;
  EXPECT_EQ(query(test::usb_printer(), limits), State::Unknown);
  EXPECT_THAT(bus_->events(), ::testing::Contains("cancel #0 0x81"));
  const auto lines = status_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[P|p-1] usb status 读响应超时（1s），按 Unknown 处理");
  EXPECT_EQ(lines.back(), "[P|p-1] usb status 查询结束: unknown");
}

struct UsbFailureCase {
  std::string name;
  std::string address;
  std::optional<platform::usb::FakeTransfer> out;
  std::optional<platform::usb::FakeTransfer> in;
  State expected;
};

TEST_F(UsbStatus, FailuresEndAsOfflineOrUnknown) {
  const UsbFailureCase cases[] = {
      {"not attached", "S9", std::nullopt, std::nullopt, State::Offline},
      {"query not sent", "S1", Transfer::fail("Pipe error"), std::nullopt, State::Unknown},
      {"reply not read", "S1", std::nullopt, Transfer::fail("Overflow"), State::Unknown},
  };
  for (const auto& c : cases) {
    if (c.out) bus_->script_out(*c.out);
    if (c.in) bus_->script_in(*c.in);
    EXPECT_EQ(query(test::usb_printer(c.address)), c.expected) << c.name;
    EXPECT_EQ(status_lines().back(), "[P|p-1] usb status 查询结束: <错误>") << c.name;
    EXPECT_EQ(bus_->open_handles(), 0u) << c.name;
  }
}

TEST_F(UsbStatus, StopEndsTheReadInFlight) {
  PrintLimits limits;
  limits.status_usb_read = 1h;
  std::stop_source stop;
  auto f = start(query_printer_status(test::usb_printer(), env(limits), stop.get_token()));
  bus_->wait_stalled();
  stop.request_stop();
  EXPECT_EQ(test::get_or_fail(f), State::Unknown);
  EXPECT_THAT(bus_->events(), ::testing::Contains("cancel #0 0x81"));
  EXPECT_EQ(bus_->open_handles(), 0u);
}

class UsbStatusWithoutIn : public UsbStatus {
 protected:
  UsbStatusWithoutIn() : UsbStatus(false) {}
};

TEST_F(UsbStatusWithoutIn, IsUnknownWithoutSendingTheQuery) {
  EXPECT_EQ(query(test::usb_printer()), State::Unknown);
  EXPECT_TRUE(bus_->writes().empty());
  EXPECT_EQ(status_lines().back(), "[P|p-1] usb status 查询结束: <错误>");
  EXPECT_EQ(bus_->open_handles(), 0u);
}

}  // namespace
}  // namespace hub::print
