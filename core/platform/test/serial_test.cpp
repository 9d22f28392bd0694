/*
 * Tests the serial port code against pseudo-terminals: the test plays the device on the master end
 * while a Port works on the slave path. The SerialPty fixture gives each of its tests a fresh pair
 * with the port already open, and a helper thread acts as the device where it has to move while
 * the port waits. The remaining tests need no shared port: they check how line settings turn into
 * termios and back, which errno a failed open carries, and how errors are classified and worded.
 */
#include "core/platform/serial.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/platform/wakeup.hpp"
#include "testing/hang_limit.hpp"
#include "testing/pty_pair.hpp"
#include "testing/temp_env.hpp"

namespace hub::platform::serial {
namespace {

using namespace std::chrono_literals;

using hub::testing::kHangLimit;

class SerialPty : public ::testing::Test {
 protected:
  // The fatal assertions here keep a test body from running on a port that never opened.
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    auto opened = Port::open(pty.slave_path(), LineSettings{});
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    port = std::move(*opened);
  }

  // Reads until `count` bytes arrived or a read fails or times out.
  std::string read_bytes(std::size_t count) {
    // One read may return any part of what was sent, so the pieces are joined until there are
    // enough. The result can be longer than `count`, since a read takes up to 256 bytes; it is
    // shorter after an error or a time-out, which then shows as a mismatch in the caller's
    // comparison.
    std::string out;
    char buffer[256];
    while (out.size() < count) {
      auto n = port.read(buffer, sizeof buffer, kHangLimit);
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    return out;
  }

  // Declared before the port, so it is destroyed after it: the port closes while the master end is
  // still there.
  testing::PtyPair pty;
  Port port;
};

TEST_F(SerialPty, ScriptedScaleAnswersARequest) {
  std::thread scale([this] {
    // The answer goes out only for the exact three-byte request, so a reply also proves that
    // write_all delivered the bytes unchanged.
    const std::string request = pty.receive(3, kHangLimit);
    if (request == "R\r\n") pty.send("ST,GS,  1.234kg\r\n");
  });
  ASSERT_TRUE(port.write_all("R\r\n", 200ms).has_value());
  EXPECT_EQ(read_bytes(17), "ST,GS,  1.234kg\r\n");
  scale.join();
}

TEST_F(SerialPty, ContinuousStreamArrivesWhole) {
  std::string stream;
  // Each record has 15 bytes (9 of prefix, 3 digits, then g, CR and LF), so 200 of them make 3000
  // bytes, far more than the 256 that read_bytes takes at a time.
  for (int i = 0; i < 200; ++i) stream += "ST,GS,+00" + std::to_string(100 + i) + "g\r\n";
  // Sent from a second thread so that reading can drain the terminal while the sender is still
  // writing.
  std::thread scale([&] { pty.send(stream); });
  EXPECT_EQ(read_bytes(stream.size()), stream);
  scale.join();
}

TEST_F(SerialPty, RawModeKeepsEveryByte) {
  // Control characters, CR and bytes above 0x7f must pass untranslated both ways.
  std::string bytes;
  // The values include 0x03, 0x11 and 0x13, which a terminal in its usual mode would take as
  // interrupt and flow control. The counter is an int because an 8-bit one could never reach 256.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  ASSERT_TRUE(pty.send(bytes));
  EXPECT_EQ(read_bytes(bytes.size()), bytes);
  ASSERT_TRUE(port.write_all(bytes, 200ms).has_value());
  EXPECT_EQ(pty.receive(bytes.size(), kHangLimit), bytes);
}

TEST_F(SerialPty, SilentDeviceTimesOutWithZeroBytes) {
  char buffer[16];
  // A time-out is a successful read of zero bytes, not an error, so callers can tell a quiet
  // device from a lost one.
  const auto n = port.read(buffer, sizeof buffer, 20ms);
  ASSERT_TRUE(n.has_value()) << n.error().text;
  EXPECT_EQ(*n, 0u);
}

TEST_F(SerialPty, AWaitWithoutLimitEndsWithTheBytesOrTheWake) {
  Wakeup wake;
  ASSERT_GE(wake.fd(), 0);
  char buffer[16];
  std::thread scale([&] { pty.send("ST"); });
  // The wake has not been raised yet, so with no limit given only the arriving bytes can end this
  // read.
  auto n = port.read(buffer, sizeof buffer, std::nullopt, wake.fd());
  scale.join();
  ASSERT_TRUE(n.has_value()) << n.error().text;
  EXPECT_EQ(std::string(buffer, *n), "ST");

  // A silent device: only the wake ends the wait (a hang limit guards the test).
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    wake.raise();
  });
  // A time-out and a wake both return zero bytes; the elapsed time checked below is what tells
  // them apart.
  n = port.read(buffer, sizeof buffer, kHangLimit, wake.fd());
  stopper.join();
  ASSERT_TRUE(n.has_value()) << n.error().text;
  EXPECT_EQ(*n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangLimit);

  // Raised stays raised, but bytes that are there come first.
  ASSERT_TRUE(pty.send("GS"));
  n = port.read(buffer, sizeof buffer, std::nullopt, wake.fd());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer, *n), "GS");
  // Nothing is left to read and there is no limit, so this returns only because the earlier raise
  // still holds.
  n = port.read(buffer, sizeof buffer, std::nullopt, wake.fd());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(SerialPty, UnpluggedMidStreamIsAnError) {
  ASSERT_TRUE(pty.send("ST,GS,"));
  // The bytes are drained first, so that the read after the hang-up has nothing to deliver but the
  // error.
  EXPECT_EQ(read_bytes(6), "ST,GS,");
  pty.close_master();
  char buffer[16];
  // Must fail rather than return zero bytes, which would look the same as a silent device.
  const auto n = port.read(buffer, sizeof buffer, kHangLimit);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().code, 0);
  EXPECT_FALSE(n.error().text.empty());
  EXPECT_FALSE(port.write_all("R\r\n", 200ms).has_value());
}

TEST_F(SerialPty, ClosedPortRefusesIo) {
  port.close();
  char buffer[4];
  EXPECT_EQ(port.read(buffer, sizeof buffer, 1ms).error().code, EBADF);
  EXPECT_EQ(port.write_all("x", 1ms).error().code, EBADF);
}

TEST_F(SerialPty, SecondOpenIsBusyUntilTheFirstCloses) {
  // The fixture's port already holds the terminal, so a second open must be refused even within
  // the same process.
  auto second = Port::open(pty.slave_path(), LineSettings{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EBUSY);
  EXPECT_TRUE(is_busy_error(second.error().code));
  port.close();
  EXPECT_TRUE(Port::open(pty.slave_path(), LineSettings{}).has_value());
}

// Between them the rows use each data size from 5 to 8, all three parities and both stop bit
// settings, at rates that have a B-constant.
const LineSettings kLineCases[] = {
    {9600, 8, Parity::None, StopBits::One},  {2400, 7, Parity::Even, StopBits::One},
    {4800, 7, Parity::Odd, StopBits::Two},   {115200, 5, Parity::None, StopBits::Two},
    {19200, 6, Parity::Even, StopBits::Two}, {1200, 8, Parity::Odd, StopBits::One},
};

TEST(SerialLineSettings, BuiltIntoRawTermios) {
  for (const LineSettings& settings : kLineCases) {
    termios tio{};
    // Starts from the flags that raw mode has to clear, since a zeroed struct would pass the
    // checks below even if nothing were cleared. PARENB, PARODD and CSTOPB likewise have to go for
    // the 8-bit, no parity, one stop bit row.
    tio.c_iflag = ICRNL | IXON | IXOFF;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ICANON | ECHO | ISIG;
    tio.c_cflag = CRTSCTS | CS8 | PARENB | PARODD | CSTOPB;
    ASSERT_TRUE(apply_line_settings(tio, settings).has_value());
    EXPECT_EQ(line_settings_from(tio), settings) << settings.baud;
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // CREAD and CLOCAL were not set at the start, so apply_line_settings has to add them: the
    // first enables the receiver, the second ignores the modem control lines.
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
  }
  // A rate without a B-constant is set on the device at open; the struct keeps its speed.
  termios tio{};
  ::cfsetospeed(&tio, B4800);
  ASSERT_TRUE(apply_line_settings(tio, {12345, 8, Parity::None, StopBits::One}).has_value());
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B4800));
  // A rate of zero is refused outright, unlike an unusual rate such as 12345.
  EXPECT_EQ(apply_line_settings(tio, {0, 8, Parity::None, StopBits::One}).error().code, EINVAL);
}

TEST(SerialLineSettings, AppliedAtOpen) {
  // A pty forces 8 data bits and no parity; the baud and stop bits reach the terminal.
  for (const LineSettings& settings : kLineCases) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto port = Port::open(pty.slave_path(), settings);
    ASSERT_TRUE(port.has_value()) << port.error().text;
    // Reads the settings back through the port's own descriptor, so this checks what the terminal
    // took, not what was asked for.
    const auto applied = line_settings_of(port->native_handle());
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->baud, settings.baud);
    EXPECT_EQ(applied->stop_bits, settings.stop_bits) << settings.baud;
  }
}

TEST(SerialLineSettings, AnyRateOpensAndReadsBack) {
  // Mixes rates without a B-constant, such as 12345, with 9600, which has one, so both ways of
  // setting the speed must read back exactly.
  for (const std::uint32_t baud : {14400u, 28800u, 56000u, 250000u, 12345u, 9600u}) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto port = Port::open(pty.slave_path(), {baud, 8, Parity::None, StopBits::One});
    ASSERT_TRUE(port.has_value()) << baud << ": " << port.error().text;
    const auto applied = line_settings_of(port->native_handle());
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->baud, baud);
  }
}

TEST(SerialOpen, FailuresCarryErrno) {
  testing::TempDir temp;
  const auto& dir = temp.path();
  const auto file = dir / "not-a-tty";
  // The temporary stream is closed at the end of the statement, so the regular file exists before
  // it is opened as a port.
  std::ofstream(file) << "x";
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct Case {
    std::string path;
    LineSettings settings;
    int code;
  };
  // The last row uses a working terminal, so its EINVAL can come only from the zero baud rate.
  const Case cases[] = {
      {(dir / "missing").string(), {}, ENOENT},
      {dir.string(), {}, EISDIR},
      {file.string(), {}, ENOTTY},
      {pty.slave_path(), {0, 8, Parity::None, StopBits::One}, EINVAL},
  };
  for (const Case& c : cases) {
    const auto port = Port::open(c.path, c.settings);
    ASSERT_FALSE(port.has_value()) << c.path;
    EXPECT_EQ(port.error().code, c.code) << c.path;
    EXPECT_EQ(port.error().text, error_text(c.code));
    EXPECT_FALSE(is_busy_error(port.error().code)) << c.path;
  }
}

TEST(SerialBusy, ClassifiedByErrno) {
  struct Case {
    int code;
    bool busy;
  };
  // A permission failure counts as busy when it is EACCES but not when it is EPERM; zero, meaning
  // no error, is not busy either.
  const Case cases[] = {
      {EBUSY, true},   {EACCES, true}, {ETXTBSY, true}, {EPERM, false},  {ENOENT, false},
      {ENODEV, false}, {EIO, false},   {ENXIO, false},  {EINVAL, false}, {0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_busy_error(c.code), c.busy) << c.code;
}

TEST(SerialErrorText, IndependentOfTheLocale) {
  EXPECT_EQ(error_text(EBUSY), "Device or resource busy");
  EXPECT_EQ(error_text(EACCES), "Permission denied");
  // A code without a known text still yields a message that carries the number.
  EXPECT_EQ(error_text(-5), "Unknown error -5");
}

TEST(SerialList, NeverListsPtys) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const auto ports = list_ports();
  ASSERT_TRUE(ports.has_value()) << ports.error().text;
  // The list may be empty on a machine without serial ports, and the loop then has nothing to
  // check.
  for (const PortInfo& port : *ports) {
    EXPECT_FALSE(port.name.empty());
    EXPECT_NE(port.name, pty.slave_path());
  }
}

}  // namespace
}  // namespace hub::platform::serial
