#include "core/print/print_error.hpp"

#include <fmt/format.h>

#include <array>

#include "core/print/print_texts.hpp"

namespace hub::print {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
};

constexpr std::array<KindInfo, kPrintErrorKindCount> kKinds = {{
    {"Offline", "PRINTER_OFFLINE"},
    {"WinUsbDriverRequired", "USB_DRIVER_WINUSB_REQUIRED"},
    {"UsbFailed", "PRINT_FAILED"},
    {"Io", "PRINT_FAILED"},
    {"Timeout", "PRINT_FAILED"},
    {"BadAddress", "PRINT_FAILED"},
    {"DocTooLarge", "DOC_TOO_LARGE"},
    {"DocKindMismatch", "DOC_PRINTER_KIND_MISMATCH"},
    {"DocInvalidPdf", "DOC_INVALID_PDF"},
    {"DocEngineMissing", "DOC_ENGINE_MISSING"},
    {"DocFailed", "DOC_PRINT_FAILED"},
    {"PaperTooSmall", "PAPER_TOO_SMALL"},
}};

const KindInfo& info(PrintErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, encoded as C2 80..C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string_view print_error_kind_name(PrintErrorKind kind) { return info(kind).name; }

PrintError::PrintError(Kind kind, std::string message)
    : kind_(kind), payload_(kind == Kind::Timeout ? std::string() : std::move(message)) {}

std::string_view PrintError::code() const { return info(kind_).code; }

std::string print_error_message(const PrintError& err) {
  if (err.kind() == PrintErrorKind::Timeout) return std::string(kTimeoutMessage);
  return err.payload();
}

std::string print_error_debug(const PrintError& err) {
  std::string out(print_error_kind_name(err.kind()));
  if (err.kind() == PrintErrorKind::Timeout) return out;
  out += "(\"";
  append_escaped(out, err.payload());
  out += "\")";
  return out;
}

PrintError winusb_required_error(std::string_view cause_text) {
  return PrintError::winusb_driver_required(fmt::format(kWinUsbRequired, cause_text));
}

}  // namespace hub::print
