#pragma once
// A PDF made of page images, written front to back into a sink while the pages come: each page
// one or more images stretched over the whole sheet, nothing held back but the object offsets.
// Images are stored as cairo's PDF surface stores them (black-and-white as 1 bit, grey as 8-bit
// grey, anything else RGB, interpolated), deflated on a few threads at once.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::platform::print_queue {

// How a page image is stored.
enum class PageImageKind : std::uint8_t { BlackWhite, Gray, Rgb };

// `width` × `height` pixels, rows `stride` bytes apart, bytes blue, green, red, (ignored) alpha.
struct PageImage {
  const std::uint8_t* bgra = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
};

// The kind the pixels need: only 0 and 255 grey levels, only grey, or colour.
PageImageKind page_image_kind(const PageImage& image, unsigned threads = 1);

class PagePdfWriter {
 public:
  // Takes the bytes in order; false stops the writer (every later call fails).
  using Sink = std::function<bool(std::string_view)>;

  // `threads`: how many compress one image at once (at least 1).
  PagePdfWriter(Sink sink, unsigned threads);

  // Every call is false once the sink refused bytes; the document is then unusable.
  bool start_page(double width_pt, double height_pt);
  bool draw_image(const PageImage& image);
  bool end_page();
  // The page tree, the cross-reference table and the trailer.
  bool finish();

  int pages() const { return static_cast<int>(page_objects_.size()); }

 private:
  int new_object();
  bool begin_object(int number);
  bool put(std::string_view bytes);

  Sink sink_;
  unsigned threads_;
  bool ok_ = true;
  bool started_ = false;
  std::uint64_t offset_ = 0;
  std::vector<std::uint64_t> offsets_;  // by object number - 1; 0 until written
  std::vector<int> page_objects_;
  // The page being written.
  double width_pt_ = 0;
  double height_pt_ = 0;
  bool in_page_ = false;
  std::vector<int> page_images_;
};

}  // namespace hub::platform::print_queue
