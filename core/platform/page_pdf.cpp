#include "core/platform/page_pdf.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace hub::platform::print_queue {
namespace {

// Rows packed and handed to zlib at a time: a few hundred kilobytes at most.
constexpr int kChunkRows = 32;
// Below this many pixels an image is not worth splitting.
constexpr std::int64_t kMinPixelsPerThread = std::int64_t{1} << 18;

// Runs work(0) .. work(n - 1), all but the first on threads of their own; whatever cannot get
// a thread runs here.
template <typename Work>
void run_split(unsigned n, const Work& work) {
  std::vector<std::jthread> threads;
  unsigned inline_from = n;
  for (unsigned i = 1; i < n; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      inline_from = i;
      break;
    }
  }
  work(0);
  for (unsigned i = inline_from; i < n; ++i) work(i);
}

unsigned parts_for(const PageImage& image, unsigned threads) {
  const std::int64_t pixels = std::int64_t{image.width} * image.height;
  const auto useful =
      static_cast<unsigned>(std::max<std::int64_t>(1, pixels / kMinPixelsPerThread));
  return std::clamp(std::min(threads, useful), 1u, static_cast<unsigned>(image.height));
}

// Rows [first, last) of part `i` of `n`.
std::pair<int, int> part_rows(const PageImage& image, unsigned i, unsigned n) {
  const auto rows = [&](unsigned k) {
    return static_cast<int>(std::int64_t{image.height} * k / n);
  };
  return {rows(i), rows(i + 1)};
}

PageImageKind rows_kind(const PageImage& image, int first, int last) {
  PageImageKind kind = PageImageKind::BlackWhite;
  for (int y = first; y < last; ++y) {
    const std::uint8_t* p = image.bgra + static_cast<std::size_t>(y) * image.stride;
    for (int x = 0; x < image.width; ++x, p += 4) {
      if (p[0] != p[1] || p[1] != p[2]) return PageImageKind::Rgb;
      if (p[0] != 0 && p[0] != 255) kind = PageImageKind::Gray;
    }
  }
  return kind;
}

std::size_t packed_row_bytes(const PageImage& image, PageImageKind kind) {
  const auto width = static_cast<std::size_t>(image.width);
  switch (kind) {
    case PageImageKind::BlackWhite:
      return (width + 7) / 8;
    case PageImageKind::Gray:
      return width;
    case PageImageKind::Rgb:
      break;
  }
  return width * 3;
}

void pack_row(const std::uint8_t* p, int width, PageImageKind kind, std::uint8_t* out) {
  switch (kind) {
    case PageImageKind::BlackWhite: {
      std::memset(out, 0, (static_cast<std::size_t>(width) + 7) / 8);
      for (int x = 0; x < width; ++x, p += 4) {
        if (p[0] != 0) out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
      }
      return;
    }
    case PageImageKind::Gray:
      for (int x = 0; x < width; ++x, p += 4) out[x] = p[0];
      return;
    case PageImageKind::Rgb:
      for (int x = 0; x < width; ++x, p += 4, out += 3) {
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
      }
      return;
  }
}

// One run of rows deflated as a piece of a raw deflate stream: ended on a byte boundary, the
// last piece also ending the stream.
struct Piece {
  std::string bytes;
  uLong adler = 1;
  uLong length = 0;
  bool ok = false;
};

Piece deflate_rows(const PageImage& image, PageImageKind kind, int first, int last,
                   bool final_piece) {
  Piece piece;
  struct Stream {
    z_stream z{};
    bool open = false;
    ~Stream() {
      if (open) deflateEnd(&z);
    }
  } stream;
  z_stream& z = stream.z;
  stream.open = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!stream.open) return piece;
  const std::size_t row_bytes = packed_row_bytes(image, kind);
  std::vector<std::uint8_t> packed(row_bytes * kChunkRows);
  bool ok = true;
  auto drain = [&](int flush) {
    do {
      const std::size_t at = piece.bytes.size();
      const std::size_t room = std::max<std::size_t>(1 << 16, z.avail_in / 4);
      piece.bytes.resize(at + room);
      z.next_out = reinterpret_cast<Bytef*>(piece.bytes.data() + at);
      z.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z, flush);
      piece.bytes.resize(at + room - z.avail_out);
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH && rc == Z_STREAM_END) return true;
    } while (z.avail_out == 0 || z.avail_in > 0);
    return flush != Z_FINISH;
  };
  for (int y = first; ok && y < last; y += kChunkRows) {
    const int rows = std::min(kChunkRows, last - y);
    for (int r = 0; r < rows; ++r) {
      pack_row(image.bgra + static_cast<std::size_t>(y + r) * image.stride, image.width, kind,
               packed.data() + r * row_bytes);
    }
    const auto size = static_cast<uInt>(row_bytes * rows);
    piece.adler = adler32(piece.adler, packed.data(), size);
    piece.length += size;
    z.next_in = packed.data();
    z.avail_in = size;
    const bool chunk_is_last = y + rows >= last;
    ok = drain(chunk_is_last ? (final_piece ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
  }
  if (first == last) ok = drain(final_piece ? Z_FINISH : Z_SYNC_FLUSH);
  piece.ok = ok;
  return piece;
}

std::string number(double value) {
  std::string text = fmt::format("{:.4f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

PageImageKind page_image_kind(const PageImage& image, unsigned threads) {
  if (image.bgra == nullptr || image.width <= 0 || image.height <= 0) {
    return PageImageKind::BlackWhite;
  }
  const unsigned n = parts_for(image, threads);
  std::vector<PageImageKind> kinds(n, PageImageKind::BlackWhite);
  run_split(n, [&](unsigned i) {
    const auto [first, last] = part_rows(image, i, n);
    kinds[i] = rows_kind(image, first, last);
  });
  return *std::max_element(kinds.begin(), kinds.end());
}

PagePdfWriter::PagePdfWriter(Sink sink, unsigned threads)
    : sink_(std::move(sink)), threads_(std::max(1u, threads)) {
  new_object();  // 1: the catalog
  new_object();  // 2: the page tree, written last
}

int PagePdfWriter::new_object() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size());
}

bool PagePdfWriter::put(std::string_view bytes) {
  if (!ok_) return false;
  if (!started_) {
    started_ = true;
    // The binary comment tells transports the file is not text.
    if (!put("%PDF-1.5\n%\xB5\xED\xAE\xFB\n")) return false;
  }
  if (!sink_(bytes)) ok_ = false;
  offset_ += bytes.size();
  return ok_;
}

bool PagePdfWriter::begin_object(int number) {
  if (!put("")) return false;
  offsets_[static_cast<std::size_t>(number - 1)] = offset_;
  return put(fmt::format("{} 0 obj\n", number));
}

bool PagePdfWriter::start_page(double width_pt, double height_pt) {
  if (!ok_ || in_page_) return false;
  in_page_ = true;
  width_pt_ = width_pt;
  height_pt_ = height_pt;
  page_images_.clear();
  return true;
}

bool PagePdfWriter::draw_image(const PageImage& image) {
  if (!ok_ || !in_page_ || image.bgra == nullptr || image.width <= 0 || image.height <= 0) {
    return false;
  }
  const PageImageKind kind = page_image_kind(image, threads_);
  const int object = new_object();
  const int length_object = new_object();
  const unsigned n = parts_for(image, threads_);
  std::vector<Piece> pieces(n);
  run_split(n, [&](unsigned i) {
    const auto [first, last] = part_rows(image, i, n);
    try {
      pieces[i] = deflate_rows(image, kind, first, last, i + 1 == n);
    } catch (const std::bad_alloc&) {
      pieces[i].ok = false;  // on a thread of its own this would end the process
    }
  });
  if (!std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.ok; })) {
    ok_ = false;
    return false;
  }
  const char* space = kind == PageImageKind::Rgb ? "/DeviceRGB" : "/DeviceGray";
  const int bits = kind == PageImageKind::BlackWhite ? 1 : 8;
  if (!begin_object(object) ||
      !put(fmt::format("<< /Length {} 0 R\n   /Filter /FlateDecode\n   /Type /XObject\n"
                       "   /Subtype /Image\n   /Width {}\n   /Height {}\n   /ColorSpace {}\n"
                       "   /Interpolate true\n   /BitsPerComponent {}\n>>\nstream\n",
                       length_object, image.width, image.height, space, bits))) {
    return false;
  }
  // The zlib wrapper around the pieces: header for the fastest level, Adler-32 of it all.
  const std::uint64_t stream_start = offset_;
  if (!put(std::string_view("\x78\x01", 2))) return false;
  uLong adler = 1;
  for (Piece& piece : pieces) {
    adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.length));
    if (!put(piece.bytes)) return false;
    std::string().swap(piece.bytes);
  }
  const char trailer[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                           static_cast<char>(adler >> 8), static_cast<char>(adler)};
  if (!put(std::string_view(trailer, 4))) return false;
  const std::uint64_t stream_length = offset_ - stream_start;
  if (!put("\nendstream\nendobj\n") || !begin_object(length_object) ||
      !put(fmt::format("   {}\nendobj\n", stream_length))) {
    return false;
  }
  page_images_.push_back(object);
  return true;
}

bool PagePdfWriter::end_page() {
  if (!ok_ || !in_page_) return false;
  in_page_ = false;
  const std::string w = number(width_pt_);
  const std::string h = number(height_pt_);
  std::string content;
  std::string xobjects;
  for (const int image : page_images_) {
    // Image space is the unit square, its first row at the top.
    content += fmt::format("q {} 0 0 {} 0 0 cm /x{} Do Q\n", w, h, image);
    xobjects += fmt::format(" /x{} {} 0 R", image, image);
  }
  const int content_object = new_object();
  const int page_object = new_object();
  if (!begin_object(content_object) ||
      !put(fmt::format("<< /Length {} >>\nstream\n{}endstream\nendobj\n", content.size(),
                       content)) ||
      !begin_object(page_object) ||
      !put(fmt::format("<< /Type /Page\n   /Parent 2 0 R\n   /MediaBox [ 0 0 {} {} ]\n"
                       "   /Contents {} 0 R\n   /Resources << /XObject <<{} >> >>\n>>\nendobj\n",
                       w, h, content_object, xobjects))) {
    return false;
  }
  page_objects_.push_back(page_object);
  return true;
}

bool PagePdfWriter::finish() {
  if (!ok_ || in_page_) return false;
  std::string kids;
  for (const int page : page_objects_) kids += fmt::format("{} 0 R ", page);
  if (!begin_object(2) ||
      !put(fmt::format("<< /Type /Pages\n   /Kids [ {}]\n   /Count {}\n>>\nendobj\n", kids,
                       page_objects_.size())) ||
      !begin_object(1) || !put("<< /Type /Catalog\n   /Pages 2 0 R\n>>\nendobj\n")) {
    return false;
  }
  const std::uint64_t xref = offset_;
  std::string table = fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size() + 1);
  for (const std::uint64_t at : offsets_) table += fmt::format("{:010} 00000 n \n", at);
  table += fmt::format("trailer\n<< /Size {}\n   /Root 1 0 R\n>>\nstartxref\n{}\n%%EOF\n",
                       offsets_.size() + 1, xref);
  return put(table);
}

}  // namespace hub::platform::print_queue
