/*
 * Checks the serial scale functions in two ways: tables of made-up values for the pure mappings,
 * and a pseudo-terminal pair for opening, reading and writing. In the second kind the hub code
 * opens the slave path while the test holds the other end and plays the scale, so sending,
 * listening or closing there stands for a scale that talks, is asked or is unplugged. The last
 * test lists the real ports of the machine and therefore has to pass whatever is attached.
 */
#include "core/scale/serial_scale.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/hang_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/pty_pair.hpp"

namespace hub::scale {
namespace {

using namespace std::chrono_literals;
namespace serial = platform::serial;

// Fields not set here keep the defaults of ScaleSettings, so a case depends on just these four
// values.
ScaleSettings settings_of(std::uint32_t baud, std::uint8_t data_bits, std::string parity,
                          std::uint8_t stop_bits) {
  ScaleSettings s;
  s.baud = baud;
  s.data_bits = data_bits;
  s.parity = std::move(parity);
  s.stop_bits = stop_bits;
  return s;
}

// Values outside the supported set fall back instead of failing. Data bits 9 and 4 both become 8,
// and stop bits 0 and 3 both become One. Parity is matched exactly, in lower case and untrimmed,
// so "EVEN", "Odd" and " even" all give None. A fallback in one field leaves the others alone: the
// last case keeps its two stop bits although its data bits and parity are replaced.
TEST(ScaleLineSettings, MappedFromScaleSettings) {
  struct Case {
    ScaleSettings settings;
    serial::LineSettings line;
  };
  const Case cases[] = {
      {settings_of(9600, 8, "none", 1), {9600, 8, serial::Parity::None, serial::StopBits::One}},
      {settings_of(2400, 7, "even", 1), {2400, 7, serial::Parity::Even, serial::StopBits::One}},
      {settings_of(4800, 5, "odd", 2), {4800, 5, serial::Parity::Odd, serial::StopBits::Two}},
      {settings_of(1200, 6, "EVEN", 0), {1200, 6, serial::Parity::None, serial::StopBits::One}},
      {settings_of(9600, 9, "Odd", 3), {9600, 8, serial::Parity::None, serial::StopBits::One}},
      {settings_of(9600, 4, " even", 2), {9600, 8, serial::Parity::None, serial::StopBits::Two}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serial_line_settings(c.settings), c.line)
        << c.settings.parity << " " << int(c.settings.data_bits);
  }
}

// Linux pseudo-terminals force eight data bits and no parity whatever is requested, so the baud
// rate and stop bits are what can be read back here. The data bits and parity mapping is covered
// by the table test.
TEST(OpenSerialScale, AppliesTheMappedSettingsAndWritesNothing) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto port = open_serial_scale(pty.slave_path(), settings_of(4800, 7, "odd", 2));
  ASSERT_TRUE(port.has_value()) << port.error().display_text();
  const auto applied = serial::line_settings_of(port->native_handle());
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->baud, 4800u);
  EXPECT_EQ(applied->stop_bits, serial::StopBits::Two);
  // Waits up to 20 ms for a single byte; an empty result shows that opening the port sent the
  // scale nothing.
  EXPECT_EQ(pty.receive(1, 20ms), "");
}

// `first` stays in scope and keeps the port held while the second open runs. The failure has the
// general NoResponse kind, so a caller needs serial_open_busy to tell a held port from an absent
// one.
TEST(OpenSerialScale, HeldPortIsBusy) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  auto first = open_serial_scale(pty.slave_path(), settings_of(9600, 8, "none", 1));
  ASSERT_TRUE(first.has_value());
  auto second = open_serial_scale(pty.slave_path(), settings_of(9600, 8, "none", 1));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, HidScaleError::Kind::NoResponse);
  EXPECT_EQ(second.error().text, "Device or resource busy");
  EXPECT_TRUE(serial_open_busy(second.error()));
}

// Same kind as for a held port, but ENOENT does not count as busy. The system's own text is placed
// inside the message shown to the user.
TEST(OpenSerialScale, MissingPortIsNoResponseNotBusy) {
  auto port = open_serial_scale("/dev/hub-test-no-such-port", settings_of(9600, 8, "none", 1));
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().kind, HidScaleError::Kind::NoResponse);
  EXPECT_FALSE(serial_open_busy(port.error()));
  EXPECT_EQ(port.error().display_text(),
            "电子秤无响应（可能已拔出或被其他程序占用：No such file or directory），"
            "请重新插拔后点重新搜索");
}

// With an errno, the number decides: EBUSY and EACCES count as busy even with localized text that
// holds no English keyword, while EPERM and ENOENT do not. Without one, the text is searched
// regardless of case for words such as "denied", "busy" or "permission". The last case shows that
// the kind matters too: a read failure is not a busy open, even with EBUSY.
TEST(SerialOpenBusy, ErrnoDecidesElseTheWords) {
  struct Case {
    HidScaleError error;
    bool busy;
  };
  const Case cases[] = {
      {HidScaleError::no_response("设备或资源忙", EBUSY), true},
      {HidScaleError::no_response("权限不够", EACCES), true},
      {HidScaleError::no_response("Operation not permitted", EPERM), false},
      {HidScaleError::no_response("No such file or directory", ENOENT), false},
      {HidScaleError::no_response("Access is DENIED."), true},
      {HidScaleError::no_response("Port Busy"), true},
      {HidScaleError::no_response("no PERMISSION"), true},
      {HidScaleError::no_response("The system cannot find the file specified."), false},
      {HidScaleError::read_failed("Device or resource busy", EBUSY), false},
  };
  for (const Case& c : cases) EXPECT_EQ(serial_open_busy(c.error), c.busy) << c.error.text;
}

class SerialChunk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests below can rely
    // on an open port.
    ASSERT_TRUE(pty.ok());
    auto opened = open_serial_scale(pty.slave_path(), settings_of(9600, 8, "none", 1));
    ASSERT_TRUE(opened.has_value());
    port = std::move(*opened);
  }
  testing::PtyPair pty;
  // Declared after `pty`, so it is destroyed first and the port closes before the pair behind it
  // goes away.
  serial::Port port;
  char buffer[256] = {};
};

// A quiet line is normal for a scale that has nothing to say. Zero bytes therefore means "nothing
// yet", and a caller must not take it for the end of the stream or for an unplugged scale.
TEST_F(SerialChunk, SilenceIsZeroBytesNotAnError) {
  const auto n = read_serial_chunk(port, buffer, sizeof buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

// A serial read may return fewer bytes than are waiting, so the test accepts any count from 1 to 5
// of the 17 sent and compares that much of the prefix. If 3 bytes arrive, they must be "ST,".
TEST_F(SerialChunk, ReadsAtMostTheMaximum) {
  ASSERT_TRUE(pty.send("ST,GS,  1.234kg\r\n"));
  const auto n = read_serial_chunk(port, buffer, 5);
  ASSERT_TRUE(n.has_value());
  ASSERT_GE(*n, 1u);
  ASSERT_LE(*n, 5u);
  EXPECT_EQ(std::string_view(buffer, *n), std::string_view("ST,GS").substr(0, *n));
}

// Closing the master end hangs up the line, and the next read fails with EIO. That must come out
// as an error, not as the zero bytes that stand for silence.
TEST_F(SerialChunk, UnpluggedIsReadFailed) {
  pty.close_master();
  const auto n = read_serial_chunk(port, buffer, sizeof buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, HidScaleError::Kind::ReadFailed);
  EXPECT_EQ(n.error().display_text(),
            "读取电子秤数据失败（Input/output error），请确认秤已开机并放在平稳台面，再点重新读取");
}

// The carriage return has to arrive exactly as given, with no translation by the terminal layer,
// so both bytes are awaited and compared.
TEST_F(SerialChunk, ARequestReachesTheScaleWhole) {
  ASSERT_TRUE(write_serial_request(port, "W\r").has_value());
  EXPECT_EQ(pty.receive(2, testing::kHangLimit), "W\r");
}

// The cause is the same EIO as for a failed read, but the kind and the message name the request,
// and the errno is kept in os_error.
TEST_F(SerialChunk, ARequestToAnUnpluggedScaleIsWriteFailedNotAReadFailure) {
  pty.close_master();
  const auto w = write_serial_request(port, "W\r");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, HidScaleError::Kind::WriteFailed);
  EXPECT_EQ(w.error().os_error, EIO);
  EXPECT_EQ(w.error().display_text(), "向秤发送请求失败：Input/output error");
}

// Fixed vendor and product numbers, which reappear as lower-case hex in the expected ids: 0x1A86
// and 0x7523 give "1a86:7523".
serial::PortInfo usb_port(std::string name, std::optional<std::string> manufacturer,
                          std::optional<std::string> product,
                          std::optional<std::string> serial_number) {
  return {std::move(name),    serial::Transport::Usb,  0x1A86, 0x7523, std::move(manufacturer),
          std::move(product), std::move(serial_number)};
}

// A USB port with a non-blank serial number gets an id from its vendor, product and trimmed serial
// number, so the id does not depend on the port name. Otherwise the port name forms the id. The
// display name joins the trimmed manufacturer and product, leaving out blank ones: " CH340 " alone
// gives "CH340". With neither, a generic label holding the port name is used, with a separate
// wording for USB.
TEST(DiscoveredSerialScale, IdsAndNames) {
  struct Case {
    serial::PortInfo port;
    std::string device_id;
    std::string name;
  };
  const Case cases[] = {
      {usb_port("COM3", " WCH ", "USB-SERIAL CH340", " 12345 "), "scale-ser:1a86:7523:12345",
       "WCH USB-SERIAL CH340"},
      {usb_port("COM5", "WCH", std::nullopt, std::nullopt), "scale-ser:COM5", "WCH"},
      {usb_port("COM5", std::nullopt, " CH340 ", " \t"), "scale-ser:COM5", "CH340"},
      {usb_port("COM6", "  ", std::nullopt, ""), "scale-ser:COM6", "USB 串口秤（COM6）"},
      {usb_port("/dev/ttyUSB0", std::nullopt, std::nullopt, "A1"), "scale-ser:1a86:7523:A1",
       "USB 串口秤（/dev/ttyUSB0）"},
      {{"COM1", serial::Transport::Native, 0, 0, {}, {}, {}}, "scale-ser:COM1", "串口秤（COM1）"},
      {{"rfcomm0", serial::Transport::Bluetooth, 0, 0, {}, {}, {}},
       "scale-ser:rfcomm0",
       "串口秤（rfcomm0）"},
      {{"COM9", serial::Transport::Unknown, 0, 0, {}, {}, {}}, "scale-ser:COM9", "串口秤（COM9）"},
  };
  for (const Case& c : cases) {
    const DiscoveredScale found = discovered_serial_scale(c.port);
    EXPECT_EQ(found,
              (DiscoveredScale{c.device_id, c.name, "serial", c.port.name, "ready", "serial"}))
        << c.port.name;
  }
}

TEST(DiscoveredSerialScales, ListsEveryPortInOrderAndLogsEach) {
  // Has to exist before the call, since it compares everything logged under this tag from here on.
  testing::LogCapture log("scale_serial");
  const std::vector<serial::PortInfo> ports = {
      {"COM1", serial::Transport::Native, 0, 0, {}, {}, {}},
      usb_port("COM3", "WCH", "CH340", "12345"),
  };
  const auto found = discovered_serial_scales(ports);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device_id, "scale-ser:COM1");
  EXPECT_EQ(found[1].device_id, "scale-ser:1a86:7523:12345");
  EXPECT_EQ(log.text(),
            "info 发现串口: 串口秤（COM1） (scale-ser:COM1)\n"
            "info 发现串口: WCH CH340 (scale-ser:1a86:7523:12345)\n");
}

// The caller receives an empty list, just as on a machine without ports; the cause of the failure
// is found in the log line.
TEST(DiscoveredSerialScales, FailedEnumerationGivesNoneAndOneErrorLine) {
  testing::LogCapture log("scale_serial");
  const auto found =
      discovered_serial_scales(std::unexpected(serial::Error{EIO, "Input/output error"}));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(log.text(), "error 串口枚举失败，串口秤发现中止: Input/output error\n");
}

// With no serial ports the loop body does not run and the test passes, so it needs no hardware.
TEST(DiscoverSerialScales, MachinePortsAreOfferedReady) {
  // Discovery never opens a port, so a port another program holds is offered all the same.
  for (const auto& scale : discover_serial_scales()) {
    EXPECT_EQ(scale.state, "ready");
    EXPECT_EQ(scale.connection, "serial");
    EXPECT_TRUE(scale.device_id.starts_with("scale-ser:")) << scale.device_id;
  }
}

}  // namespace
}  // namespace hub::scale
