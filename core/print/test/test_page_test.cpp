#include "core/print/test_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"
#include "core/rt/process.hpp"
#include "testing/temp_env.hpp"

namespace hub::print {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Ternvale Lumarok - Test Page";

// 28-character title, 12-character name: the stream is 252 bytes long.
constexpr std::string_view kGolden =
    "%PDF-1.4\n"
    "1 0 obj\n"
    "<< /Type /Catalog /Pages 2 0 R >>\n"
    "endobj\n"
    "2 0 obj\n"
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n"
    "endobj\n"
    "3 0 obj\n"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font "
    "<< /F1 5 0 R >> >> >>\n"
    "endobj\n"
    "4 0 obj\n"
    "<< /Length 252 >>\n"
    "stream\n"
    "BT /F1 20 Tf 72 720 Td (Ternvale Lumarok - Test Page) Tj ET\n"
    "BT /F1 12 Tf 72 680 Td (Printer: Front Desk 1) Tj ET\n"
    "BT /F1 12 Tf 72 656 Td (Time: 2025-03-09 14:05:07) Tj ET\n"
    "BT /F1 12 Tf 72 608 Td (If you can read this page, document printing works.) Tj ET\n"
    "endstream\n"
    "endobj\n"
    "5 0 obj\n"
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\n"
    "endobj\n"
    "xref\n"
    "0 6\n"
    "0000000000 65535 f \n"
    "0000000009 00000 n \n"
    "0000000058 00000 n \n"
    "0000000115 00000 n \n"
    "0000000241 00000 n \n"
    "0000000544 00000 n \n"
    "trailer\n"
    "<< /Size 6 /Root 1 0 R >>\n"
    "startxref\n"
    "614\n"
    "%%EOF\n";

TEST(PdfTextEscape, OneOutputCharacterPerInputCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"Plain text ~ 0-9", "Plain text ~ 0-9"},
      {"a(b)c\\d", "a\\(b\\)c\\\\d"},
      {"\\\\", "\\\\\\\\"},
      {"tab\there\nCR\r\x7f", "tab?here?CR??"},
      {"前台打印机", "?????"},                    // three bytes each, one "?" each
      {"café", "caf?"},                           // two bytes
      {"\xF0\x9F\x96\xA8 printer", "? printer"},  // four bytes
      {"A\xFF"
       "B",
       "A?B"},             // a byte that opens nothing
      {"\xE6\x89", "??"},  // a sequence cut short: each byte
      {"\xE6\x89"
       "A",
       "??A"},
      {"\xC0\xAF", "??"},       // overlong
      {"\xED\xA0\x80", "???"},  // surrogate
      {"\x80", "?"},            // stray continuation byte
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(pdf_text_escape(in), out) << in;
  }
}

TEST(TestPage, MatchesGoldenBytes) {
  EXPECT_EQ(build_test_page_pdf("Front Desk 1", kTitle, "2025-03-09 14:05:07"), kGolden);
}

// Where the text `marker` first starts in `pdf`.
std::size_t offset_of(const std::string& pdf, std::string_view marker) {
  const std::size_t at = pdf.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return at;
}

TEST(TestPage, OffsetsAndLengthHoldForAnyText) {
  struct Case {
    std::string_view printer, title, time;
  };
  const Case cases[] = {
      {"Front Desk 1", kTitle, "2025-03-09 14:05:07"},
      {"", "", ""},
      {"HP (Office) \\2", "前台 (测试)", "1999-12-31 23:59:59"},
      {std::string_view("a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "
                        "a very long printer name that pushes the stream past a thousand bytes "),
       kTitle, "2025-03-09 14:05:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    const std::string pdf = build_test_page_pdf(c.printer, c.title, c.time);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    EXPECT_TRUE(
        pdf.ends_with("startxref\n" + std::to_string(offset_of(pdf, "xref\n")) + "\n%%EOF\n"));
    for (unsigned char ch : pdf) EXPECT_LT(ch, 0x80);

    const std::size_t begin = offset_of(pdf, "stream\n") + 7;
    const std::size_t length = offset_of(pdf, "\nendstream") - begin;
    EXPECT_NE(pdf.find("<< /Length " + std::to_string(length) + " >>"), std::string::npos);
    const std::size_t digits = std::to_string(length).size();

    const std::size_t objects[] = {9, 58, 115, 241, 289 + digits + length};
    std::string entries = "xref\n0 6\n0000000000 65535 f \n";
    for (std::size_t n = 0; n < 5; ++n) {
      EXPECT_EQ(offset_of(pdf, std::to_string(n + 1) + " 0 obj\n"), objects[n]) << n + 1;
      entries += fmt::format("{:010} 00000 n \n", objects[n]);
    }
    EXPECT_EQ(offset_of(pdf, "xref\n"), 359 + digits + length);
    EXPECT_EQ(pdf.substr(offset_of(pdf, "xref\n"), entries.size()), entries);
  }
}

TEST(TestPage, PrinterNameIsEscapedOnItsLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HP (Office) \\2", "(Printer: HP \\(Office\\) \\\\2) Tj ET\n"},
      {"前台打印机",
       "(Printer: ?????"
       ") Tj ET\n"},
      {"Tab\tName", "(Printer: Tab?Name) Tj ET\n"},
  };
  for (const auto& [name, line] : cases) {
    const std::string pdf = build_test_page_pdf(name, kTitle, "2025-03-09 14:05:07");
    EXPECT_NE(pdf.find(line), std::string::npos) << name;
  }
  EXPECT_NE(build_test_page_pdf("P", "标题 (1)", "t").find("Td (?? \\(1\\)) Tj ET"),
            std::string::npos);
}

TEST(TestPage, StampedWithLocalTime) {
  hub::testing::ScopedEnv env;
  env.set("TZ", "CST-8");  // POSIX form: no zone database needed
  const std::string before = log::format_local_time(std::chrono::system_clock::now());
  const std::string pdf = build_test_page_pdf("P", kTitle);
  const std::string after = log::format_local_time(std::chrono::system_clock::now());

  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(pdf, m, std::regex(R"(\(Time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\) Tj ET)")));
  EXPECT_LE(before, m[1].str());
  EXPECT_LE(m[1].str(), after);
}

// Whether `name` is a program on PATH.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path dir(rest.substr(0, colon));
    if (::access((dir / name).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

TEST(TestPage, OpensAsOneLetterPage) {
  if (!on_path("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  hub::testing::TempDir dir;
  const auto file = dir.path() / "test-page.pdf";
  std::ofstream(file, std::ios::binary) << build_test_page_pdf("前台 (1)", kTitle);

  const auto info = rt::run_capture({"pdfinfo", file.string()}, 30s);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->status.success()) << info->status.to_text();
  EXPECT_TRUE(std::regex_search(info->out, std::regex(R"(\nPages:\s+1\n)"))) << info->out;
  EXPECT_TRUE(std::regex_search(info->out, std::regex(R"(\nPage size:\s+612 x 792 pts)")))
      << info->out;
}

}  // namespace
}  // namespace hub::print
