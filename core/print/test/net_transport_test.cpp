/*
 * Tests how printer addresses are parsed and how labels are sent over raw TCP, using fake printers
 * on real local sockets. A send connects, writes each copy in turn and then waits for the printer
 * to acknowledge the data; the tests hold or break it at these stages and check the returned error
 * and the diagnostic log. Time limits run on a manual clock, so a call that has to time out is
 * started in the background while the test moves the clock. The stalled-printer tests first make
 * sure the call is blocked, since acting sooner would test another stage.
 */
#include "core/print/net_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "core/print/test/print_test_support.hpp"
#include "core/rt/task.hpp"
#include "testing/fake_printer.hpp"

namespace hub::print {
namespace {

using namespace std::chrono_literals;
using hub::testing::FakePrinter;
using test::network_printer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- parse_host_port

struct AddressCase {
  std::string_view address;
  std::optional<HostPort> expected;  // none: BadAddress
};

TEST(ParseHostPort, AddressForms) {
  // The last colon separates the port, so "a:b:6101" has the host "a:b", and without a colon the
  // port is 9100. One leading plus and leading zeros are accepted and the range is 0 to 65535,
  // while a colon with nothing after it is an error and not the default. Spaces are not trimmed,
  // and brackets stay part of the host.
  const AddressCase cases[] = {
      {"192.168.1.50", HostPort{"192.168.1.50", 9100}},
      {"192.168.1.50:6101", HostPort{"192.168.1.50", 6101}},
      {"printer.local:+9100", HostPort{"printer.local", 9100}},
      {":9100", HostPort{"", 9100}},
      {"", HostPort{"", 9100}},
      {"host:0", HostPort{"host", 0}},
      {"host:65535", HostPort{"host", 65535}},
      {"host:0009100", HostPort{"host", 9100}},
      {"a:b:6101", HostPort{"a:b", 6101}},
      {"[::1]:9100", HostPort{"[::1]", 9100}},
      {"host:", std::nullopt},
      {"host:70000", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:+", std::nullopt},
      {"host:++9100", std::nullopt},
      {"host:-1", std::nullopt},
      {"host: 9100", std::nullopt},
      {"host:9100 ", std::nullopt},
      {"host:91a0", std::nullopt},
      {"host:99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_host_port(c.address);
    if (c.expected) {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(*r, *c.expected) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().kind(), PrintErrorKind::BadAddress);
      // The message quotes the address as a whole, not just the part that failed.
      EXPECT_EQ(r.error().payload(), "地址端口非法: " + std::string(c.address));
    }
  }
}

TEST(PrinterLogTag, NameThenDeviceId) {
  base::PrinterEntry p;
  p.name = "仓库 Zebra";
  p.device_id = "d-7";
  EXPECT_EQ(printer_log_tag(p), "[仓库 Zebra|d-7]");
}

// ---------------------------------------------------------------- send_raw_tcp

class SendRawTcp : public test::PrintTest {};

TEST_F(SendRawTcp, CopiesGoBackToBackOverOneConnection) {
  FakePrinter fake;
  const auto printer = network_printer(fake.address());
  const std::string label = "^XA^FDhello^FS^XZ";
  const auto r = run(send_raw_tcp(printer, label, 3, env()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PrintOutcome::Printed);
  // Waits until the client has ended its connection, so that the received text is complete.
  // received() holds one string per connection, and a single element therefore also proves that
  // the copies shared one.
  fake.wait_client_ends(1);
  EXPECT_THAT(fake.received(), ::testing::ElementsAre(label + label + label));

  const std::string tag = "[Zebra 1|dev-1]";
  const std::string host_port = fake.address();
  // The whole log is compared, so an added, missing or reordered line fails the test. The label is
  // 17 bytes long, which is the count in each write line.
  const std::string expected = "info " + tag + " network 连接目标: " + host_port +
                               "（address=" + host_port + "），开始 connect\n" + "info " + tag +
                               " network connect 成功: " + host_port + "\n" + "info " + tag +
                               " network 写完成: 第 1/3 份，17 字节\n" + "info " + tag +
                               " network 写完成: 第 2/3 份，17 字节\n" + "info " + tag +
                               " network 写完成: 第 3/3 份，17 字节\n" + "info " + tag +
                               " network flush 完成，打印发送结束\n";
  EXPECT_EQ(diag_.text(), expected);
}

TEST_F(SendRawTcp, HostNamesAreResolved) {
  FakePrinter fake;
  const auto r = run(send_raw_tcp(network_printer("localhost:" + std::to_string(fake.port())),
                                  "^XA^XZ", 1, env()));
  ASSERT_TRUE(r) << r.error();
  fake.wait_client_ends(1);
  EXPECT_THAT(fake.received(), ::testing::ElementsAre("^XA^XZ"));
}

TEST_F(SendRawTcp, NoCopiesConnectsAndSendsNothing) {
  FakePrinter fake;
  const auto r = run(send_raw_tcp(network_printer(fake.address()), "^XA^XZ", 0, env()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PrintOutcome::Printed);
  // Zero copies count as success: the connection is still made and closed, which shows as one
  // empty string.
  fake.wait_client_ends(1);
  EXPECT_THAT(fake.received(), ::testing::ElementsAre(""));
}

TEST_F(SendRawTcp, EmptyDataIsStillWrittenPerCopy) {
  FakePrinter fake;
  const auto r = run(send_raw_tcp(network_printer(fake.address()), "", 2, env()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(diag_.text(), HasSubstr("写完成: 第 2/2 份，0 字节"));
}

TEST_F(SendRawTcp, BadPortFailsBeforeAnyConnection) {
  const auto r = run(send_raw_tcp(network_printer("10.0.0.1:"), "x", 1, env()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::bad_address("地址端口非法: 10.0.0.1:"));
  // An empty log shows that the address is parsed before the first line about connecting is
  // written.
  EXPECT_EQ(diag_.text(), "");
}

TEST_F(SendRawTcp, RefusedConnectionIsOffline) {
  hub::testing::RefusedPort refused;
  const auto r = run(send_raw_tcp(network_printer(refused.address()), "x", 1, env()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrintErrorKind::Offline);
  // The system's reason is part of the error and of the log line, which tells a refused port apart
  // from other ways of being offline.
  EXPECT_EQ(r.error().payload(), "连接 " + refused.address() + " 失败: Connection refused");
  EXPECT_THAT(diag_.text(),
              HasSubstr(" network connect 失败: " + refused.address() + ": Connection refused\n"));
}

TEST_F(SendRawTcp, EmptyHostFailsToConnect) {
  // Would resolve to this machine if handed to the resolver as it is.
  FakePrinter local;
  // The fake listens on the very port named, so a connection to this machine would show up in its
  // count.
  const auto r =
      run(send_raw_tcp(network_printer(":" + std::to_string(local.port())), "x", 1, env()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrintErrorKind::Offline);
  EXPECT_THAT(r.error().payload(), StartsWith("连接 :" + std::to_string(local.port()) + " 失败: "));
  EXPECT_EQ(local.connections(), 0u);
}

TEST_F(SendRawTcp, ConnectGivesUpAfterEightSeconds) {
  hub::testing::SilentHost silent;
  // Started in the background because run() would block this thread, and nobody would be left to
  // move the clock. The eight seconds pass only on that clock.
  auto f = start(send_raw_tcp(network_printer(silent.address()), "x", 1, env()));
  pass_limit(8s);
  const auto r = test::get_or_fail(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::timeout());
  EXPECT_THAT(diag_.text(), HasSubstr(" network connect 超时（8s）: " + silent.address() + "\n"));
}

TEST_F(SendRawTcp, ConnectionMadeAfterTheConnectCallIsWaitedFor) {
  hub::testing::SilentHost host;
  auto f = start(send_raw_tcp(network_printer(host.address()), "^XA^XZ", 1, env()));
  // Waiting for the printer, with the connect limit armed; the manual clock never reaches it.
  clock_.wait_for_sleepers(1);
  // The connection can complete only from here on, so success has to come from the wait and not
  // from the connect call.
  host.let_in();
  const auto r = test::get_or_fail(f);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PrintOutcome::Printed);
  EXPECT_EQ(host.accept_and_read(), "^XA^XZ");
  EXPECT_THAT(diag_.text(), HasSubstr(" network connect 成功: "));
}

TEST_F(SendRawTcp, PeerResetIsAnIoError) {
  // Reset after the first byte: the connection is surely made by then.
  FakePrinter fake(FakePrinter::Script::close_early(1));
  // Two copies make 8 MiB, so plenty is left to write when the reset comes after the first byte.
  // Only the start of the message is checked, as the system's reason can depend on when the reset
  // is noticed.
  const std::string big(4 << 20, 'x');
  const auto r = run(send_raw_tcp(network_printer(fake.address()), big, 2, env()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrintErrorKind::Io);
  EXPECT_THAT(r.error().payload(), StartsWith("发送失败: "));
}

TEST_F(SendRawTcp, PeerResetAfterTheLastWriteIsAnIoError) {
  // The printer takes 1,000 bytes and stops; the rest fits into the sending kernel's buffer,
  // so the write completes before the printer resets.
  FakePrinter fake(FakePrinter::Script::stall(1000, 0));
  auto f =
      start(send_raw_tcp(network_printer(fake.address()), std::string(600'000, 'x'), 1, env()));
  // The log line fixes the order: the write has returned before the printer resets. Without this
  // wait the reset could hit the write, and the test would cover the same case as the one above.
  diag_.wait_for("写完成: 第 1/1 份");
  fake.reset_stalled();
  const auto r = test::get_or_fail(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::io("发送失败: Connection reset by peer"));
  EXPECT_THAT(diag_.text(), ::testing::Not(HasSubstr("flush 完成")));
}

TEST_F(SendRawTcp, PrinterThatKeepsItsSideOpenSucceedsOnceItHasEverything) {
  // The sink never closes its side; the label is too large to be taken before the last write
  // returns, so success has to wait for the printer's acknowledgement.
  FakePrinter fake;
  const std::string label(600'000, 'y');
  auto f = start(send_raw_tcp(network_printer(fake.address()), label, 2, env()));
  const auto r = test::get_or_fail(f);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PrintOutcome::Printed);
  EXPECT_THAT(diag_.text(), HasSubstr(" network flush 完成，打印发送结束\n"));
  fake.wait_client_ends(1);
  EXPECT_THAT(fake.received(), ::testing::ElementsAre(label + label));
}

// Where a stalled printer holds the call: in the write, when the two copies exceed what the
// kernel buffers take, or, when they fit into the sender's, in the wait for the printer's
// acknowledgement.
struct StallCase {
  const char* name;
  std::size_t label_bytes;
  // Whether both copies are reported as written before the call gets stuck.
  bool written;
  // gtest finds this function by argument-dependent lookup and prints the case's name instead of
  // its raw bytes.
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

// A printer that takes the first byte and then stops reading.
class StalledPrinter : public SendRawTcp, public ::testing::WithParamInterface<StallCase> {
 protected:
  FakePrinter fake_{FakePrinter::Script::stall(1, 4096)};
  // GetParam() can be used in a member initializer because gtest sets the parameter before it
  // builds the fixture. This is one copy; the tests send two.
  const std::string big_ = std::string(GetParam().label_bytes, 'z');

  // True once the call waits on the stalled printer; false when it ended without waiting.
  bool wait_stalled() {
    // One byte received proves that the connection is made and writing has begun. For the large
    // label that is enough, since two copies of 16 MiB cannot all be taken while the printer does
    // not read.
    fake_.wait_received(1);
    if (!GetParam().written) return true;
    diag_.wait_for("写完成: 第 2/2 份");
    // After the last write, the one wait on the clock can only be the acknowledgement's.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (clock_.sleepers() != 1) {
      // A finished flush means the call did not wait for the acknowledgement, so polling on would
      // be pointless.
      if (diag_.text().find("flush 完成") != std::string::npos) return false;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // After the call has ended, nothing more may reach the printer: what it reads from now on
  // is at most what had already arrived in its receive queue.
  void expect_nothing_more_arrives() {
    const auto drain = fake_.resume();
    EXPECT_LE(drain.read_after_resume, drain.queued_at_resume);
    // Less than one copy ever arrives, and a single connection shows that the call did not try
    // again.
    EXPECT_LT(fake_.total_received(), big_.size());
    EXPECT_EQ(fake_.connections(), 1u);
  }
};

TEST_P(StalledPrinter, WriteGivesUpAfterFifteenSecondsAndResetsTheConnection) {
  auto f = start(send_raw_tcp(network_printer(fake_.address()), big_, 2, env()));
  ASSERT_TRUE(wait_stalled());
  // The same limit of fifteen seconds has to end both cases, the blocked write and the wait for
  // the acknowledgement.
  pass_limit(15s);
  const auto r = test::get_or_fail(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::timeout());
  // In the first case even copy one is unfinished, so the log has no write line at all; in the
  // second the lines are there and only the flush is missing.
  EXPECT_EQ(diag_.text().find("写完成") != std::string::npos, GetParam().written);
  EXPECT_THAT(diag_.text(), ::testing::Not(HasSubstr("flush 完成")));
  expect_nothing_more_arrives();
}

TEST_P(StalledPrinter, StopTokenEndsTheWriteInProgress) {
  std::stop_source stop;
  auto f = start(send_raw_tcp(network_printer(fake_.address()), big_, 2, env(), stop.get_token()));
  ASSERT_TRUE(wait_stalled());
  stop.request_stop();
  const auto r = test::get_or_fail(f);
  ASSERT_FALSE(r);
  // A requested stop gives the same error as a limit that ran out. The clock is not moved here, so
  // it can only come from the stop.
  EXPECT_EQ(r.error(), PrintError::timeout());
  expect_nothing_more_arrives();
}

TEST_P(StalledPrinter, CancellingTheAwaitingTaskEndsTheWriteInProgress) {
  auto task = rt::spawn(
      rt_.executor(),
      [](base::PrinterEntry p, std::string data, PrintEnv e) -> boost::asio::awaitable<void> {
        (void)co_await send_raw_tcp(std::move(p), std::move(data), 2, e);
      }(network_printer(fake_.address()), big_, env()));
  ASSERT_TRUE(wait_stalled());
  task.abort();
  // The task has to have ended before the check below, or data still being sent could count as
  // arriving late. It leaves no result to examine, so only the printer's side is checked.
  run(task.join());
  expect_nothing_more_arrives();
}

// Two copies of 300,000 bytes make 600,000, which fit into the sender's buffer, while two of 16
// MiB do not. The names become part of the test names, so they have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Phases, StalledPrinter,
                         ::testing::Values(StallCase{"InTheWrite", 16 << 20, false},
                                           StallCase{"AwaitingAcknowledgement", 300'000, true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(SendRawTcp, StoppedBeforeTheStartConnectsNowhere) {
  FakePrinter fake;
  std::stop_source stop;
  stop.request_stop();
  const auto r =
      run(send_raw_tcp(network_printer(fake.address()), "x", 1, env(), stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrintError::timeout());
  // The fake is listening and would have accepted, so a count of zero shows that the stop is
  // checked before connecting.
  EXPECT_EQ(fake.connections(), 0u);
}

}  // namespace
}  // namespace hub::print
