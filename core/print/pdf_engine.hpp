#pragma once
// The PDF engine: libpdfium.so, loaded at run time from beside the executable and bound once per
// process. Every call into it is made under one process-wide lock, because the engine is not
// safe for concurrent use; documents, pages and bitmaps here are private to one caller.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub::print {

// The engine's file name, written in its log line.
inline constexpr std::string_view kPdfEngineFile = "libpdfium.so";

// Where the engine is looked for inside `folder`, in this order: beside it, in "pdfium", in
// "resources".
std::array<std::filesystem::path, 3> pdf_engine_candidates(const std::filesystem::path& folder);

// The folder of the running executable; none when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> executable_folder();

// The first candidate that exists, searched anew on every call.
std::optional<std::filesystem::path> locate_pdf_engine(const std::filesystem::path& folder);

class PdfEngine;

// A page's image as the engine drew it: `height` rows of `stride` bytes, each pixel four bytes
// red, green, blue, alpha. Valid while the bitmap lives.
struct PdfPixels {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;  // stride × height
  int width = 0;
  int height = 0;
  int stride = 0;
};

// An engine bitmap holding one rendered page; released with the object.
class PdfBitmap {
 public:
  PdfBitmap(PdfBitmap&&) noexcept;
  PdfBitmap& operator=(PdfBitmap&&) noexcept;
  ~PdfBitmap();
  [[nodiscard]] PdfPixels pixels() const;

 private:
  friend class PdfPage;
  PdfBitmap(PdfEngine* engine, void* handle);
  PdfEngine* engine_;
  void* handle_;
};

// One loaded page, closed with the object.
class PdfPage {
 public:
  PdfPage(PdfPage&&) noexcept;
  PdfPage& operator=(PdfPage&&) noexcept;
  ~PdfPage();
  // The page as a viewer shows it (crop box, rotation), in points.
  [[nodiscard]] double width_pt() const;
  [[nodiscard]] double height_pt() const;
  // Draws the whole page scaled to width × height pixels on opaque white, as for printing,
  // annotations included; the reason when the engine cannot make the bitmap or draw. With
  // `into` (width × 4 × height bytes at least) the bitmap's rows are exactly width × 4 bytes
  // there, and the buffer stays the caller's when the bitmap goes.
  [[nodiscard]] std::expected<PdfBitmap, std::string> render(int width, int height,
                                                             std::uint8_t* into = nullptr) const;

 private:
  friend class PdfDocument;
  PdfPage(PdfEngine* engine, void* handle);
  PdfEngine* engine_;
  void* handle_;
};

// One loaded document, closed with the object; its file stays open until then.
class PdfDocument {
 public:
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();
  [[nodiscard]] int page_count() const;
  [[nodiscard]] std::expected<PdfPage, std::string> load_page(int index) const;

 private:
  friend class PdfEngine;
  struct Source;
  PdfDocument(PdfEngine* engine, void* handle, std::unique_ptr<Source> source);
  PdfEngine* engine_;
  void* handle_;
  std::unique_ptr<Source> source_;
};

// The process-wide binding; never unloaded.
class PdfEngine {
 public:
  // Loads the file (no password) through the engine's file-access callback; the reason from
  // the file system or the engine's last error, as text.
  [[nodiscard]] std::expected<PdfDocument, std::string> open_document(
      const std::filesystem::path& path);

  struct Api;  // the bound entry points
  const Api& api() const { return *api_; }

 private:
  friend std::expected<PdfEngine*, std::string> bind_pdf_engine(const std::filesystem::path&);
  explicit PdfEngine(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
};

// The process's engine: bound from `library` (loaded, entry points resolved, initialised once)
// unless one is bound already, which is then returned and `library` left alone. When two
// threads bind at once the first installation wins and the other's handle is closed. The
// reason when the library does not load or lacks an entry point.
[[nodiscard]] std::expected<PdfEngine*, std::string> bind_pdf_engine(
    const std::filesystem::path& library);

}  // namespace hub::print
