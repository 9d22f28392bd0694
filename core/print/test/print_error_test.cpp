#include "core/print/print_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/print/print_texts.hpp"

namespace hub::print {
namespace {

using Kind = PrintErrorKind;

struct KindCase {
  PrintError err;
  std::string_view name;
  std::string_view code;
};

TEST(PrintError, KindsNamesAndCodesInTableOrder) {
  const KindCase cases[] = {
      {PrintError::offline("m"), "Offline", "PRINTER_OFFLINE"},
      {PrintError::winusb_driver_required("m"), "WinUsbDriverRequired",
       "USB_DRIVER_WINUSB_REQUIRED"},
      {PrintError::usb_failed("m"), "UsbFailed", "PRINT_FAILED"},
      {PrintError::io("m"), "Io", "PRINT_FAILED"},
      {PrintError::timeout(), "Timeout", "PRINT_FAILED"},
      {PrintError::bad_address("m"), "BadAddress", "PRINT_FAILED"},
      {PrintError::doc_too_large("m"), "DocTooLarge", "DOC_TOO_LARGE"},
      {PrintError::doc_kind_mismatch("m"), "DocKindMismatch", "DOC_PRINTER_KIND_MISMATCH"},
      {PrintError::doc_invalid_pdf("m"), "DocInvalidPdf", "DOC_INVALID_PDF"},
      {PrintError::doc_engine_missing("m"), "DocEngineMissing", "DOC_ENGINE_MISSING"},
      {PrintError::doc_failed("m"), "DocFailed", "DOC_PRINT_FAILED"},
      {PrintError::paper_too_small("m"), "PaperTooSmall", "PAPER_TOO_SMALL"},
  };
  ASSERT_EQ(std::size(cases), kPrintErrorKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.err.kind()), i) << c.name;
    EXPECT_EQ(print_error_kind_name(c.err.kind()), c.name);
    EXPECT_EQ(c.err.code(), c.code) << c.name;
    // The generic constructor builds the same value as the helper.
    EXPECT_EQ(PrintError(c.err.kind(), c.err.payload()), c.err);
  }
}

TEST(PrintError, UserMessageIsThePayloadOrTheFixedTimeoutText) {
  EXPECT_EQ(print_error_message(PrintError::timeout()), kTimeoutMessage);
  // A Timeout built with a text still says the fixed text and carries no payload.
  const PrintError with_text(Kind::Timeout, "ignored");
  EXPECT_EQ(print_error_message(with_text), kTimeoutMessage);
  EXPECT_EQ(with_text, PrintError::timeout());

  const std::string doc_printer = fmt::format(kDocPrinterNoZpl, "前台 A4");
  EXPECT_EQ(print_error_message(PrintError::bad_address(doc_printer)),
            "「前台 A4」是文档打印机，不支持 ZPL 标签直发；请在打印任务中选择标签打印机");
  // Nothing is added to a payload, an empty one included.
  EXPECT_EQ(print_error_message(PrintError::io("")), "");
  EXPECT_EQ(print_error_message(PrintError::offline(fmt::format(kUsbNotFound, "ZD420"))),
            "未找到 USB 打印机: ZD420");
}

TEST(PrintError, DebugTextQuotesAndEscapesThePayload) {
  const std::pair<PrintError, std::string> cases[] = {
      {PrintError::timeout(), "Timeout"},
      {PrintError::io("发送失败: broken pipe"), "Io(\"发送失败: broken pipe\")"},
      {PrintError::bad_address("a \"b\" \\c"), R"(BadAddress("a \"b\" \\c"))"},
      {PrintError::usb_failed("x\ny\r\tz"), R"(UsbFailed("x\ny\r\tz"))"},
      {PrintError::offline(std::string("\0\x1b\x7f", 3)), R"(Offline("\0\u{1b}\u{7f}"))"},
      // U+0085 is a control character; U+00A0 is not.
      {PrintError::doc_failed("a\xC2\x85"
                              "b\xC2\xA0"
                              "c"),
       "DocFailed(\"a\\u{85}b\xC2\xA0"
       "c\")"},
      {PrintError::io(""), "Io(\"\")"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(print_error_debug(err), text);
  }
}

TEST(PrintError, WinUsbRequiredCarriesTheCause) {
  const PrintError err = winusb_required_error("Access denied (insufficient permissions)");
  EXPECT_EQ(err.kind(), Kind::WinUsbDriverRequired);
  EXPECT_EQ(err.code(), "USB_DRIVER_WINUSB_REQUIRED");
  EXPECT_EQ(print_error_message(err),
            "无法打开 USB 打印机（Windows 需要 WinUSB 驱动）：Access denied (insufficient "
            "permissions)。请按设置向导用 Zadig 安装驱动，或改用网口连接。");
  // Braces in the cause are text, not format fields.
  EXPECT_NE(print_error_message(winusb_required_error("{}")).find("：{}。"), std::string::npos);
}

}  // namespace
}  // namespace hub::print
