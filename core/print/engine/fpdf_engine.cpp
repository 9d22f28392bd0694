// The PDF engine, libpdfium.so: PDFium's interface (fpdf_api.h) over poppler's glib interface,
// drawing with cairo straight into the bitmap's own buffer. Like PDFium it takes no lock of its
// own: its caller serialises every call. The document's bytes are read once, through the
// file-access callback, into the one buffer that poppler then parses in place.
#include <cairo.h>
#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/print/engine/fpdf_api.h"
#include "core/print/engine/pixel_swap.hpp"

struct FpdfDocument_ {
  PopplerDocument* doc = nullptr;
};

struct FpdfPage_ {
  PopplerPage* page = nullptr;
  // The displayed size in points: crop box, /Rotate applied.
  double width = 0;
  double height = 0;
};

struct FpdfBitmap_ {
  int width = 0;
  int height = 0;
  int format = FPDFBitmap_Unknown;
  int stride = 0;
  std::uint8_t* buffer = nullptr;
  bool owned = false;
  // Every alpha byte is 255 (a caller's buffer is not known to be): premultiplying for cairo
  // then changes nothing and is skipped.
  bool opaque = false;
};

namespace {

thread_local unsigned long last_error = FPDF_ERR_SUCCESS;

// PDFium refuses bitmaps whose buffer does not fit 32 bits; so does this engine, which keeps an
// absurd page size from ever reaching the allocator.
constexpr std::uint64_t kMaxBitmapBytes = UINT32_MAX;
// The documents read into memory; bounded by what one buffer may hold here.
constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 32;
// Cairo's largest image surface side.
constexpr int kMaxSurfaceSide = 32767;
// The rows of a conversion band, for the formats cairo cannot draw into.
constexpr std::int64_t kBandBytes = std::int64_t{4} << 20;

int bytes_per_pixel(int format) {
  switch (format) {
    case FPDFBitmap_Gray:
      return 1;
    case FPDFBitmap_BGR:
      return 3;
    case FPDFBitmap_BGRx:
    case FPDFBitmap_BGRA:
      return 4;
    default:
      return 0;
  }
}

unsigned long load_error(const GError* error) {
  if (error == nullptr) return FPDF_ERR_UNKNOWN;
  if (error->domain == POPPLER_ERROR) {
    switch (error->code) {
      case POPPLER_ERROR_ENCRYPTED:
        return FPDF_ERR_PASSWORD;
      case POPPLER_ERROR_INVALID:
      case POPPLER_ERROR_DAMAGED:
      case POPPLER_ERROR_BAD_CATALOG:
        return FPDF_ERR_FORMAT;
      case POPPLER_ERROR_OPEN_FILE:
        return FPDF_ERR_FILE;
      default:
        return FPDF_ERR_UNKNOWN;
    }
  }
  if (error->domain == G_FILE_ERROR) return FPDF_ERR_FILE;
  return FPDF_ERR_UNKNOWN;
}

std::uint8_t gray_of(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((r * 30 + g * 59 + b * 11 + 50) / 100);
}

// A pixel rectangle of the bitmap.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Cairo's image data is premultiplied; PDFium's BGRA is not. Pixels that are not fully opaque
// are premultiplied before drawing and brought back after.
void premultiply(std::uint8_t* p) {
  const unsigned a = p[3];
  if (a == 255) return;
  for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>((p[i] * a + 127) / 255);
}

void unpremultiply(std::uint8_t* p) {
  const unsigned a = p[3];
  if (a == 255) return;
  if (a == 0) {
    p[0] = p[1] = p[2] = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    p[i] = static_cast<std::uint8_t>(std::min(255u, (p[i] * 255u + a / 2) / a));
  }
}

// Draws the page into `surface`, whose pixel (0, 0) is bitmap pixel (origin_x, origin_y).
bool draw(cairo_surface_t* surface, int origin_x, int origin_y, PopplerPage* page,
          const cairo_matrix_t& matrix, int flags) {
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, -origin_x, -origin_y);
  cairo_transform(cr, &matrix);
  const bool annotations = (flags & FPDF_ANNOT) != 0;
  if ((flags & FPDF_PRINTING) != 0 || !annotations) {
    // Without FPDF_ANNOT no annotation is drawn; poppler's printing path is the one that can
    // leave them out (form fields are still drawn there).
    poppler_page_render_for_printing_with_options(
        page, cr, annotations ? POPPLER_PRINT_ALL : POPPLER_PRINT_DOCUMENT);
  } else {
    poppler_page_render(page, cr);
  }
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return ok;
}

// 32-bit formats whose rows cairo can address in place.
bool drawable_in_place(const FpdfBitmap_& bitmap) {
  return bytes_per_pixel(bitmap.format) == 4 && bitmap.stride % 4 == 0;
}

// The region of a 32-bit bitmap drawn in place, in slices no larger than a cairo surface.
bool render_in_place(FpdfBitmap_& bitmap, const Rect& region, PopplerPage* page,
                     const cairo_matrix_t& matrix, int flags) {
  const bool alpha = bitmap.format == FPDFBitmap_BGRA;
  const cairo_format_t format = alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  if (alpha && !bitmap.opaque) {
    for (int y = region.y; y < region.y + region.height; ++y) {
      std::uint8_t* row = bitmap.buffer + std::int64_t{y} * bitmap.stride;
      for (int x = region.x; x < region.x + region.width; ++x) premultiply(row + x * 4);
    }
  }
  // Pixman wants height × stride to fit an int.
  const int max_rows =
      static_cast<int>(std::min<std::int64_t>(kMaxSurfaceSide, INT_MAX / bitmap.stride));
  bool ok = true;
  for (int y = region.y; y < region.y + region.height; y += max_rows) {
    const int rows = std::min(max_rows, region.y + region.height - y);
    for (int x = region.x; x < region.x + region.width; x += kMaxSurfaceSide) {
      const int columns = std::min(kMaxSurfaceSide, region.x + region.width - x);
      std::uint8_t* origin = bitmap.buffer + std::int64_t{y} * bitmap.stride + x * 4;
      cairo_surface_t* surface =
          cairo_image_surface_create_for_data(origin, format, columns, rows, bitmap.stride);
      ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
           draw(surface, x, y, page, matrix, flags) && ok;
      cairo_surface_destroy(surface);
    }
  }
  return ok;
}

// Formats cairo cannot draw into (gray, 24-bit, unaligned rows): through a band of a few
// megabytes, converted in and out, never a second copy of the whole page.
bool render_through_band(FpdfBitmap_& bitmap, const Rect& region, PopplerPage* page,
                         const cairo_matrix_t& matrix, int flags) {
  const int bpp = bytes_per_pixel(bitmap.format);
  bool ok = true;
  for (int x0 = region.x; x0 < region.x + region.width; x0 += kMaxSurfaceSide) {
    const int columns = std::min(kMaxSurfaceSide, region.x + region.width - x0);
    const int band_rows = static_cast<int>(
        std::clamp<std::int64_t>(kBandBytes / (std::int64_t{columns} * 4), 1, kMaxSurfaceSide));
    cairo_surface_t* band = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, columns,
                                                       std::min(band_rows, region.height));
    if (cairo_surface_status(band) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(band);
      return false;
    }
    std::uint8_t* data = cairo_image_surface_get_data(band);
    const int band_stride = cairo_image_surface_get_stride(band);
    for (int y0 = region.y; y0 < region.y + region.height; y0 += band_rows) {
      const int rows = std::min(band_rows, region.y + region.height - y0);
      cairo_surface_flush(band);
      for (int r = 0; r < rows; ++r) {
        const std::uint8_t* src = bitmap.buffer + std::int64_t{y0 + r} * bitmap.stride + x0 * bpp;
        std::uint8_t* dst = data + std::int64_t{r} * band_stride;
        for (int c = 0; c < columns; ++c, src += bpp, dst += 4) {
          if (bpp == 1) {
            dst[0] = dst[1] = dst[2] = src[0];
            dst[3] = 255;
          } else {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = bitmap.format == FPDFBitmap_BGRA ? src[3] : 255;
            premultiply(dst);
          }
        }
      }
      cairo_surface_mark_dirty(band);
      // Only the band's first `rows` rows stand for bitmap rows (fewer in the last band).
      cairo_surface_t* slice = cairo_surface_create_for_rectangle(band, 0, 0, columns, rows);
      ok = draw(slice, x0, y0, page, matrix, flags) && ok;
      cairo_surface_destroy(slice);
      cairo_surface_flush(band);
      for (int r = 0; r < rows; ++r) {
        std::uint8_t* dst = bitmap.buffer + std::int64_t{y0 + r} * bitmap.stride + x0 * bpp;
        std::uint8_t* src = data + std::int64_t{r} * band_stride;
        for (int c = 0; c < columns; ++c, src += 4, dst += bpp) {
          unpremultiply(src);
          if (bpp == 1) {
            dst[0] = gray_of(src[2], src[1], src[0]);
          } else {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            if (bpp == 4) dst[3] = bitmap.format == FPDFBitmap_BGRA ? src[3] : 255;
          }
        }
      }
    }
    cairo_surface_destroy(band);
  }
  return ok;
}

// After drawing, in one pass over the drawn region: cairo's premultiplied pixels of a BGRA
// bitmap drawn in place brought back, then FPDF_GRAYSCALE and FPDF_REVERSE_BYTE_ORDER.
void finish_pixels(FpdfBitmap_& bitmap, const Rect& region, int flags, bool premultiplied) {
  const int bpp = bytes_per_pixel(bitmap.format);
  const bool gray = (flags & FPDF_GRAYSCALE) != 0 && bpp >= 3;
  const bool reverse = (flags & FPDF_REVERSE_BYTE_ORDER) != 0 && bpp >= 3;
  if (!gray && !reverse && !premultiplied) return;
  bool opaque = true;
  for (int y = region.y; y < region.y + region.height; ++y) {
    std::uint8_t* p = bitmap.buffer + std::int64_t{y} * bitmap.stride + region.x * bpp;
    const auto width = static_cast<std::size_t>(region.width);
    if (bpp == 4 && !gray && (!premultiplied || hub::print::all_opaque(p, width))) {
      // The common row: nothing to bring back, only the byte order.
      if (reverse) hub::print::swap_red_blue(p, width);
      continue;
    }
    for (int x = 0; x < region.width; ++x, p += bpp) {
      if (premultiplied && p[3] != 255) {
        opaque = false;
        unpremultiply(p);
      }
      if (gray) p[0] = p[1] = p[2] = gray_of(p[2], p[1], p[0]);
      if (reverse) std::swap(p[0], p[2]);
    }
  }
  if (premultiplied) bitmap.opaque = bitmap.opaque && opaque;
}

}  // namespace

extern "C" {

FPDF_EXPORT void FPDF_CALLCONV FPDF_InitLibrary(void) {}

FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV FPDF_LoadCustomDocument(FPDF_FILEACCESS* access,
                                                                FPDF_BYTESTRING password) {
  if (access == nullptr || access->m_GetBlock == nullptr) {
    last_error = FPDF_ERR_FILE;
    return nullptr;
  }
  const unsigned long length = access->m_FileLen;
  if (length == 0) {
    last_error = FPDF_ERR_FORMAT;
    return nullptr;
  }
  if (length > kMaxDocumentBytes) {
    last_error = FPDF_ERR_FILE;
    return nullptr;
  }
  auto* data = static_cast<unsigned char*>(g_try_malloc(length));
  if (data == nullptr) {
    last_error = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  constexpr unsigned long kChunk = 1ul << 20;
  for (unsigned long at = 0; at < length; at += kChunk) {
    const unsigned long size = std::min(kChunk, length - at);
    if (access->m_GetBlock(access->m_Param, at, data + at, size) == 0) {
      g_free(data);
      last_error = FPDF_ERR_FILE;
      return nullptr;
    }
  }
  // Poppler parses this one buffer in place and frees it with the document.
  GBytes* bytes = g_bytes_new_take(data, length);
  GError* error = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, password, &error);
  g_bytes_unref(bytes);
  if (doc == nullptr) {
    last_error = load_error(error);
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  auto* document = new (std::nothrow) FpdfDocument_{doc};
  if (document == nullptr) {
    g_object_unref(doc);
    last_error = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  last_error = FPDF_ERR_SUCCESS;
  return document;
}

FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetLastError(void) { return last_error; }

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetPageCount(FPDF_DOCUMENT document) {
  if (document == nullptr) return 0;
  return poppler_document_get_n_pages(document->doc);
}

FPDF_EXPORT FPDF_PAGE FPDF_CALLCONV FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  if (document == nullptr || page_index < 0 ||
      page_index >= poppler_document_get_n_pages(document->doc)) {
    return nullptr;
  }
  PopplerPage* page = poppler_document_get_page(document->doc, page_index);
  if (page == nullptr) return nullptr;
  auto* result = new (std::nothrow) FpdfPage_{page};
  if (result == nullptr) {
    g_object_unref(page);
    return nullptr;
  }
  poppler_page_get_size(page, &result->width, &result->height);
  return result;
}

FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageWidthF(FPDF_PAGE page) {
  return page == nullptr ? 0.0f : static_cast<float>(page->width);
}

FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageHeightF(FPDF_PAGE page) {
  return page == nullptr ? 0.0f : static_cast<float>(page->height);
}

FPDF_EXPORT FPDF_BITMAP FPDF_CALLCONV FPDFBitmap_CreateEx(int width, int height, int format,
                                                          void* first_scan, int stride) {
  const int bpp = bytes_per_pixel(format);
  if (bpp == 0 || width <= 0 || height <= 0 || stride < 0) return nullptr;
  const std::int64_t row = std::int64_t{width} * bpp;
  std::int64_t pitch = stride;
  if (pitch == 0) {
    pitch = (row + 3) / 4 * 4;  // PDFium's own rows: whole 32-bit words
  } else if (pitch < row) {
    return nullptr;
  }
  if (pitch > INT_MAX) return nullptr;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(pitch) * static_cast<std::uint64_t>(height);
  if (bytes > kMaxBitmapBytes) return nullptr;
  auto* bitmap = new (std::nothrow) FpdfBitmap_{width, height, format, static_cast<int>(pitch)};
  if (bitmap == nullptr) return nullptr;
  if (first_scan != nullptr) {
    bitmap->buffer = static_cast<std::uint8_t*>(first_scan);
  } else {
    bitmap->buffer = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (bitmap->buffer == nullptr) {
      delete bitmap;
      return nullptr;
    }
    bitmap->owned = true;
  }
  return bitmap;
}

FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top,
                                                        int width, int height, FPDF_DWORD color) {
  if (bitmap == nullptr) return 0;
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{left} + width, bitmap->width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{top} + height, bitmap->height);
  if (x0 >= x1 || y0 >= y1) return 1;
  const auto b = static_cast<std::uint8_t>(color);
  const auto g = static_cast<std::uint8_t>(color >> 8);
  const auto r = static_cast<std::uint8_t>(color >> 16);
  const auto a = static_cast<std::uint8_t>(color >> 24);
  const int bpp = bytes_per_pixel(bitmap->format);
  std::uint8_t pixel[4] = {b, g, r, bitmap->format == FPDFBitmap_BGRA ? a : std::uint8_t{255}};
  if (bpp == 1) pixel[0] = gray_of(r, g, b);
  std::uint8_t* first = bitmap->buffer + y0 * bitmap->stride + x0 * bpp;
  const std::int64_t row_bytes = (x1 - x0) * bpp;
  // White (or any pixel of one repeated byte) is a plain memset, which reads nothing back.
  const bool one_byte =
      std::all_of(pixel + 1, pixel + bpp, [&](std::uint8_t v) { return v == pixel[0]; });
  if (one_byte) {
    for (std::int64_t y = y0; y < y1; ++y) {
      std::memset(bitmap->buffer + y * bitmap->stride + x0 * bpp, pixel[0], row_bytes);
    }
  } else {
    for (std::int64_t x = 0; x < x1 - x0; ++x) std::memcpy(first + x * bpp, pixel, bpp);
    for (std::int64_t y = y0 + 1; y < y1; ++y) {
      std::memcpy(bitmap->buffer + y * bitmap->stride + x0 * bpp, first, row_bytes);
    }
  }
  const bool whole = x0 == 0 && y0 == 0 && x1 == bitmap->width && y1 == bitmap->height;
  if (whole) {
    bitmap->opaque = pixel[3] == 255;
  } else if (pixel[3] != 255) {
    bitmap->opaque = false;
  }
  return 1;
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page,
                                                               const FS_MATRIX* matrix,
                                                               const FS_RECTF* clipping,
                                                               int flags) {
  if (bitmap == nullptr || page == nullptr) return;
  // Page space (points, origin at the top left of the displayed page, y down) to pixels.
  cairo_matrix_t transform;
  cairo_matrix_init_identity(&transform);
  if (matrix != nullptr) {
    cairo_matrix_init(&transform, matrix->a, matrix->b, matrix->c, matrix->d, matrix->e, matrix->f);
  }
  cairo_matrix_t inverse = transform;
  if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return;  // nothing to draw
  // The clip in whole pixels (its outer rectangle), within the bitmap.
  double left = 0;
  double top = 0;
  double right = bitmap->width;
  double bottom = bitmap->height;
  if (clipping != nullptr) {
    left = std::max(left, std::floor(static_cast<double>(clipping->left)));
    top = std::max(top, std::floor(static_cast<double>(clipping->top)));
    right = std::min(right, std::ceil(static_cast<double>(clipping->right)));
    bottom = std::min(bottom, std::ceil(static_cast<double>(clipping->bottom)));
  }
  if (!(left < right && top < bottom)) return;
  const Rect region{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                    static_cast<int>(bottom - top)};
  const bool in_place = drawable_in_place(*bitmap);
  if (in_place) {
    render_in_place(*bitmap, region, page->page, transform, flags);
  } else {
    render_through_band(*bitmap, region, page->page, transform, flags);
  }
  finish_pixels(*bitmap, region, flags, in_place && bitmap->format == FPDFBitmap_BGRA);
}

FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? FPDFBitmap_Unknown : bitmap->format;
}

FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->width;
}

FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->height;
}

FPDF_EXPORT void* FPDF_CALLCONV FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? nullptr : bitmap->buffer;
}

FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetStride(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->stride;
}

FPDF_EXPORT void FPDF_CALLCONV FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (bitmap == nullptr) return;
  if (bitmap->owned) std::free(bitmap->buffer);
  delete bitmap;
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_ClosePage(FPDF_PAGE page) {
  if (page == nullptr) return;
  g_object_unref(page->page);
  delete page;
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_CloseDocument(FPDF_DOCUMENT document) {
  if (document == nullptr) return;
  g_object_unref(document->doc);
  delete document;
}

}  // extern "C"
