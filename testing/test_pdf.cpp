#include "testing/test_pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Cairo's toy font faces (make_document_pdf) keep fontconfig patterns that LeakSanitizer
// reports at exit; they are the system libraries' caches, not leaks of the code under test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace hub::testing {
namespace {

// Appends a number as PDF writes it: fixed point, three decimals at most.
void put(std::string& out, double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  // Trailing zeros and point go: 12.500 → 12.5, 3.000 → 3.
  if (std::find(text, end, '.') != end) {
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
  }
  out.append(text, end);
}

void put(std::string& out, int value) {
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc() ? end : text);
}

void put_rect(std::string& out, double x, double y, double w, double h, const char* op) {
  put(out, x);
  out += ' ';
  put(out, y);
  out += ' ';
  put(out, w);
  out += ' ';
  put(out, h);
  out += " re";
  out += op;
}

double short_side(const PdfPageShape& page) { return std::min(page.width_pt, page.height_pt); }

// The seven segments of a digit, bits a b c d e f g from bit 0.
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// `number` in seven-segment digits, centred on the page.
void put_number(std::string& out, const PdfPageShape& page, int number) {
  const std::string digits = std::to_string(number);
  const double h = short_side(page) * 0.2;
  const double w = h * 0.5;
  const double t = h * 0.1;
  const double gap = w * 0.4;
  const double total = static_cast<double>(digits.size()) * (w + gap) - gap;
  double x = (page.width_pt - total) / 2;
  const double y = (page.height_pt - h) / 2;
  for (char c : digits) {
    const std::uint8_t s = kSegments[c - '0'];
    const double half = h / 2;
    if (s & 0x01) put_rect(out, x, y + h - t, w, t, "\n");            // a
    if (s & 0x02) put_rect(out, x + w - t, y + half, t, half, "\n");  // b
    if (s & 0x04) put_rect(out, x + w - t, y, t, half, "\n");         // c
    if (s & 0x08) put_rect(out, x, y, w, t, "\n");                    // d
    if (s & 0x10) put_rect(out, x, y, t, half, "\n");                 // e
    if (s & 0x20) put_rect(out, x, y + half, t, half, "\n");          // f
    if (s & 0x40) put_rect(out, x, y + (h - t) / 2, w, t, "\n");      // g
    x += w + gap;
  }
  out += "f\n";
}

std::string page_content(const PdfPageShape& page, int number) {
  std::string out;
  out.reserve(512);
  const double frame = pdf_frame_width(page);
  const double margin = pdf_corner_square_margin(page);
  const double side = pdf_corner_square_side(page);
  out += "0 g 0 G\n";
  put(out, frame);
  out += " w\n";
  put_rect(out, frame / 2, frame / 2, page.width_pt - frame, page.height_pt - frame, " S\n");
  put_rect(out, margin, page.height_pt - margin - side, side, side, " f\n");
  put_number(out, page, number);
  return out;
}

// A PDF written by hand: objects numbered from 1, each one's offset kept for the xref table.
class PdfWriter {
 public:
  PdfWriter() { out_ += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }

  // Starts object `number`, which must be the next one not yet written or any later one.
  void begin(int number) {
    if (offsets_.size() < static_cast<std::size_t>(number)) offsets_.resize(number, 0);
    offsets_[number - 1] = out_.size();
    put(out_, number);
    out_ += " 0 obj\n";
  }
  void end() { out_ += "endobj\n"; }
  std::string& out() { return out_; }

  void stream(int number, std::string_view data) {
    begin(number);
    out_ += "<< /Length ";
    put(out_, static_cast<int>(data.size()));
    out_ += " >>\nstream\n";
    out_ += data;
    out_ += "\nendstream\n";
    end();
  }

  // The xref table and the trailer; `trailer_extra` goes into the trailer dictionary.
  std::string finish(int root, std::string_view trailer_extra) {
    const std::size_t xref = out_.size();
    const int size = static_cast<int>(offsets_.size()) + 1;
    out_ += "xref\n0 ";
    put(out_, size);
    out_ += "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets_) {
      char entry[24];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
      out_ += entry;
    }
    out_ += "trailer\n<< /Size ";
    put(out_, size);
    out_ += " /Root ";
    put(out_, root);
    out_ += " 0 R";
    out_ += trailer_extra;
    out_ += " >>\nstartxref\n";
    out_ += std::to_string(xref);
    out_ += "\n%%EOF\n";
    return std::move(out_);
  }

 private:
  std::string out_;
  std::vector<std::size_t> offsets_;
};

// Catalog 1, page tree 2, then page i as object 3 + 2i with its content 4 + 2i.
std::string write_pages(const std::vector<PdfPageShape>& pages,
                        const std::vector<std::string>& contents, int extra_objects,
                        std::string_view trailer_extra, std::string_view extra_body) {
  PdfWriter w;
  std::string& out = w.out();
  out.reserve(256 + pages.size() * 900);
  w.begin(1);
  out += "<< /Type /Catalog /Pages 2 0 R >>\n";
  w.end();
  w.begin(2);
  out += "<< /Type /Pages /Count ";
  put(out, static_cast<int>(pages.size()));
  out += " /Kids [";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out += ' ';
    put(out, 3 + 2 * static_cast<int>(i));
    out += " 0 R";
  }
  out += " ] >>\n";
  w.end();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    const int number = 3 + 2 * static_cast<int>(i);
    w.begin(number);
    out += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    put(out, page.width_pt);
    out += ' ';
    put(out, page.height_pt);
    out += ']';
    if (page.rotate != 0) {
      out += " /Rotate ";
      put(out, page.rotate);
    }
    out += " /Resources << >> /Contents ";
    put(out, number + 1);
    out += " 0 R >>\n";
    w.end();
    w.stream(number + 1, contents[i]);
  }
  if (extra_objects > 0) {
    w.begin(3 + 2 * static_cast<int>(pages.size()));
    out += extra_body;
    w.end();
  }
  return w.finish(1, trailer_extra);
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A pseudo-random sequence that is the same on every run.
struct Lcg {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  }
};

void show(cairo_t* cr, double x, double y, double size, const char* text) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text);
}

// The two faces of the document's text, made once per document.
struct Faces {
  cairo_font_face_t* regular;
  cairo_font_face_t* bold;
};

void draw_document_page(cairo_t* cr, const Faces& faces, int page, int pages) {
  constexpr double kWidth = 595.276;
  constexpr double kLeft = 48;
  constexpr double kRight = kWidth - 48;
  char line[160];
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_face(cr, faces.bold);
  show(cr, kLeft, 64, 18, "TERNVALE LOGISTICS - PACKING SLIP");
  cairo_set_font_face(cr, faces.regular);
  std::snprintf(line, sizeof line,
                "Order SO-2026-%06d    Warehouse WH-03 / Dock 7    Page %d of %d", 100000 + page,
                page, pages);
  show(cr, kLeft, 86, 10, line);
  show(cr, kLeft, 104, 10, "Ship to: Northwind Traders, 42 Harbour Road, Unit 5, Port Ellis 40912");

  // The item table: a header, ruled rows, columns.
  cairo_set_line_width(cr, 0.8);
  const double top = 124;
  const double row = 22;
  const int rows = 24;
  for (int r = 0; r <= rows; ++r) {
    cairo_move_to(cr, kLeft, top + r * row);
    cairo_line_to(cr, kRight, top + r * row);
  }
  for (double x : {kLeft, kLeft + 90, kLeft + 330, kLeft + 390, kRight}) {
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, top + rows * row);
  }
  cairo_stroke(cr);
  cairo_set_font_face(cr, faces.bold);
  show(cr, kLeft + 6, top + 15, 9, "SKU");
  show(cr, kLeft + 96, top + 15, 9, "Description");
  show(cr, kLeft + 336, top + 15, 9, "Qty");
  show(cr, kLeft + 396, top + 15, 9, "Location");
  cairo_set_font_face(cr, faces.regular);
  Lcg random{static_cast<std::uint32_t>(page) * 7919u};
  for (int r = 1; r < rows; ++r) {
    const double y = top + r * row + 15;
    std::snprintf(line, sizeof line, "SKU-%05u", random.next() % 100000);
    show(cr, kLeft + 6, y, 9, line);
    std::snprintf(line, sizeof line, "Carton, corrugated, %u x %u x %u mm, brown",
                  200 + random.next() % 400, 150 + random.next() % 300, 100 + random.next() % 200);
    show(cr, kLeft + 96, y, 9, line);
    std::snprintf(line, sizeof line, "%u", 1 + random.next() % 48);
    show(cr, kLeft + 336, y, 9, line);
    std::snprintf(line, sizeof line, "A%02u-%02u-%u", random.next() % 40, random.next() % 20,
                  1 + random.next() % 5);
    show(cr, kLeft + 396, y, 9, line);
  }

  // A barcode-like pattern of bars, with its digits under it.
  double x = kLeft;
  const double bar_top = 700;
  const double bar_height = 64;
  while (x < kLeft + 300) {
    const double bar = 0.75 * (1 + random.next() % 4);
    const double space = 0.75 * (1 + random.next() % 3);
    cairo_rectangle(cr, x, bar_top, bar, bar_height);
    x += bar + space;
  }
  cairo_fill(cr);
  std::snprintf(line, sizeof line, "%012u%u", random.next() * 977u, static_cast<unsigned>(page));
  show(cr, kLeft, bar_top + bar_height + 14, 10, line);
  show(cr, kLeft + 340, bar_top + 20, 10, "Packed by: station 12");
  show(cr, kLeft + 340, bar_top + 40, 10, "Weight: 14.2 kg   Parcels: 3");
}

}  // namespace

double pdf_corner_square_margin(const PdfPageShape& page) { return short_side(page) * 0.05; }
double pdf_corner_square_side(const PdfPageShape& page) { return short_side(page) * 0.15; }
double pdf_frame_width(const PdfPageShape& page) { return short_side(page) * 0.004; }

std::string make_pdf(const std::vector<PdfPageShape>& pages) {
  std::vector<std::string> contents;
  contents.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    contents.push_back(page_content(pages[i], static_cast<int>(i) + 1));
  }
  return write_pages(pages, contents, 0, "", "");
}

std::string make_pdf(int page_count, double width_pt, double height_pt) {
  return make_pdf(std::vector<PdfPageShape>(std::max(page_count, 0), {width_pt, height_pt, 0}));
}

std::string make_pdf_with_content(const PdfPageShape& page, std::string_view content) {
  return write_pages({page}, {std::string(content)}, 0, "", "");
}

std::string make_document_pdf(int page_count) {
  std::string out;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_to_string, &out, 595.276, 841.89);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Packing slip");
  cairo_t* cr = cairo_create(surface);
  const Faces faces{
      cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL),
      cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD)};
  for (int page = 1; page <= page_count; ++page) {
    draw_document_page(cr, faces, page, page_count);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_font_face_destroy(faces.regular);
  cairo_font_face_destroy(faces.bold);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string make_password_pdf() {
  // The standard security handler, RC4 40-bit (/V 1 /R 2). Neither the empty user password
  // nor the empty owner password matches /U and /O, so a reader must ask for a password.
  const std::string encrypt =
      "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -3904\n"
      "/O <7A3C9F1E5B2D8C4F6E0A1B3D5F7092E4C6A8B0D2F4E6081A3C5E7F9B1D3F5A7C>\n"
      "/U <1F3E5D7C9B0A2846E8D6C4B2A0F1E3D5C7B9A8E6D4C2B0A19F8E7D6C5B4A3928> >>\n";
  const PdfPageShape a4;
  return write_pages({a4}, {page_content(a4, 1)}, 1,
                     " /Encrypt 5 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
                     "<0123456789ABCDEF0123456789ABCDEF>]",
                     encrypt);
}

}  // namespace hub::testing
