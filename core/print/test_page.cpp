/*
 * Builds a complete one-page PDF as a string. The shorter builder formats the current local time
 * and calls the longer one, which escapes the variable texts, appends numbered objects and records
 * where each starts. Those offsets fill the cross-reference table, so it has to come after the
 * last object.
 */
#include "core/print/test_page.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>

#include "core/base/log.hpp"
#include "core/platform/utf8.hpp"

namespace hub::print {
namespace {

// Length of the UTF-8 sequence that `lead` opens, 0 for a byte that opens none.
std::size_t sequence_length(unsigned char lead) {
  // 0xc0 and 0xc1 could only open overlong forms, and bytes above 0xf4 would pass U+10FFFF, so
  // both give 0.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace

std::string pdf_text_escape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '?';
    // A whole valid sequence is one character; anything else is skipped one byte at a time.
    const std::size_t n = sequence_length(c);
    // A sequence cut off by the end of the text is not whole. The bytes c3 a9 give one "?" and
    // advance by 2; a lone c3 gives one "?" and advances by 1.
    const bool whole =
        n != 0 && i + n <= utf8.size() && platform::valid_utf8_prefix(utf8.substr(i, n)) == n;
    i += whole ? n : 1;
  }
  return out;
}

std::string build_test_page_pdf(std::string_view printer_name, std::string_view title) {
  const std::string now = log::format_local_time(std::chrono::system_clock::now());
  return build_test_page_pdf(printer_name, title, now);
}

std::string build_test_page_pdf(std::string_view printer_name, std::string_view title,
                                std::string_view time_text) {
  const std::string content = fmt::format(
      "BT /F1 20 Tf 72 720 Td ({}) Tj ET\n"
      "BT /F1 12 Tf 72 680 Td ({}) Tj ET\n"
      "BT /F1 12 Tf 72 656 Td ({}) Tj ET\n"
      "BT /F1 12 Tf 72 608 Td (If you can read this page, document printing works.) Tj ET",
      pdf_text_escape(title), pdf_text_escape(fmt::format("Printer: {}", printer_name)),
      pdf_text_escape(fmt::format("Time: {}", time_text)));

  // Position plus one is the object number, so reordering breaks references such as "4 0 R".
  // /Length leaves out the newline before endstream.
  const std::array<std::string, 5> bodies = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font "
      "<< /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };

  std::string pdf = "%PDF-1.4\n";
  std::array<std::size_t, bodies.size()> offsets{};
  for (std::size_t n = 0; n < bodies.size(); ++n) {
    // Taken before the append: object 1 starts at 9, right after the nine-byte header.
    offsets[n] = pdf.size();
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", n + 1, bodies[n]);
  }
  const std::size_t xref = pdf.size();
  // Entries are 20 bytes each, hence the blank before the newline. The count is 6: five objects
  // plus free entry 0.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     bodies.size() + 1, xref);
  return pdf;
}

}  // namespace hub::print
