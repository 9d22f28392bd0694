#pragma once
// PDF documents made on the spot, for the tests and benchmarks of document printing. Each
// function returns the whole file; they do not fail.
#include <string>
#include <string_view>
#include <vector>

namespace hub::testing {

// One page: its media box in points of 1/72 inch (A4 by default) and its /Rotate (a multiple
// of 90; 0 writes none).
struct PdfPageShape {
  double width_pt = 595.276;
  double height_pt = 841.89;
  int rotate = 0;
};

// A PDF whose pages have the given sizes (and /Rotate, written by hand when non-zero), each
// drawn with a black frame, a filled black square in its top-left corner and its 1-based
// number, so orientation can be checked in a rendering.
//
// Where, in the page's own (unrotated) coordinates from its top-left corner, in points: the
// square spans pdf_corner_square_margin(page) to pdf_corner_square_margin(page) +
// pdf_corner_square_side(page) on both axes; the number, in seven-segment digits, stands in
// the middle; the frame runs along the edges, pdf_frame_width(page) wide.
std::string make_pdf(const std::vector<PdfPageShape>& pages);
std::string make_pdf(int page_count, double width_pt, double height_pt);
double pdf_corner_square_margin(const PdfPageShape& page);
double pdf_corner_square_side(const PdfPageShape& page);
double pdf_frame_width(const PdfPageShape& page);

// A one-page PDF whose page shows `content`, a content stream of PDF operators in the page's
// own coordinates (origin bottom left, y up), e.g. "1 0 0 rg 0 0 100 100 re f".
std::string make_pdf_with_content(const PdfPageShape& page, std::string_view content);

// A4 pages with text, ruled lines and a barcode-like pattern of bars: a realistic shipping
// document (written by cairo, fonts embedded).
std::string make_document_pdf(int page_count);

// A PDF that needs a user password to open (standard security handler).
std::string make_password_pdf();

}  // namespace hub::testing
