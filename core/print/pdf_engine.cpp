/*
 * Loads the PDF engine at run time and turns PDF files into page images. bind_pdf_engine fills a
 * table of function pointers once per process; control then runs from open_document through
 * load_page and render to pixels, each of the first three handing out an object that owns one
 * engine handle. These objects share the engine's single lock, and a null handle marks one that
 * was moved from. A page keeps no hold on its document, so the document has to outlive its pages.
 */
#include "core/print/pdf_engine.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/print/engine/fpdf_api.h"

namespace hub::print {

namespace fs = std::filesystem;

// Every slot is non-null once load_engine_api succeeds, so the code below calls them without a
// test. Destroying this table does not close `library`; load_engine_api and bind_pdf_engine do
// that by hand on the paths that drop it.
struct PdfEngine::Api {
  void* library = nullptr;
  decltype(&FPDF_InitLibrary) init_library = nullptr;
  decltype(&FPDF_LoadCustomDocument) load_custom_document = nullptr;
  decltype(&FPDF_GetLastError) get_last_error = nullptr;
  decltype(&FPDF_GetPageCount) get_page_count = nullptr;
  decltype(&FPDF_LoadPage) load_page = nullptr;
  decltype(&FPDF_GetPageWidthF) get_page_width = nullptr;
  decltype(&FPDF_GetPageHeightF) get_page_height = nullptr;
  decltype(&FPDFBitmap_CreateEx) bitmap_create = nullptr;
  decltype(&FPDFBitmap_FillRect) bitmap_fill_rect = nullptr;
  decltype(&FPDF_RenderPageBitmapWithMatrix) render_page = nullptr;
  decltype(&FPDFBitmap_GetFormat) bitmap_format = nullptr;
  decltype(&FPDFBitmap_GetWidth) bitmap_width = nullptr;
  decltype(&FPDFBitmap_GetHeight) bitmap_height = nullptr;
  decltype(&FPDFBitmap_GetBuffer) bitmap_buffer = nullptr;
  decltype(&FPDFBitmap_GetStride) bitmap_stride = nullptr;
  decltype(&FPDFBitmap_Destroy) bitmap_destroy = nullptr;
  decltype(&FPDF_ClosePage) close_page = nullptr;
  decltype(&FPDF_CloseDocument) close_document = nullptr;
};

namespace {

// The engine is not safe for concurrent use: every call into it holds this lock.
std::mutex& engine_mutex() {
  // Not recursive: code that already holds it calls the entry points directly, since going through
  // locked() again would deadlock.
  static std::mutex mutex;
  return mutex;
}

// Held around this file's calls into the dynamic loader.
std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Calls one engine entry point under the lock.
template <typename F, typename... Args>
auto locked(F function, Args... args) {
  std::lock_guard lock(engine_mutex());
  return function(args...);
}

// The process's binding, installed once and never removed.
std::atomic<PdfEngine*> bound_engine{nullptr};

std::string os_error_text(int error) { return std::system_category().message(error); }

std::string engine_error_text(unsigned long code) {
  switch (code) {
    case FPDF_ERR_FILE:
      return "文件无法读取";
    case FPDF_ERR_FORMAT:
      return "不是有效的 PDF";
    case FPDF_ERR_PASSWORD:
      return "文档有密码保护";
    case FPDF_ERR_SECURITY:
      return "不支持的加密方式";
    case FPDF_ERR_PAGE:
      return "页面错误";
    case FPDF_ERR_SUCCESS:
    case FPDF_ERR_UNKNOWN:
      return "未知错误";
    default:
      return fmt::format("未知错误（代码 {}）", code);
  }
}

// Resolves `name` into `slot`; false when the library lacks it.
template <typename F>
bool resolve(void* library, const char* name, F& slot) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

std::array<fs::path, 3> pdf_engine_candidates(const fs::path& folder) {
  return {folder / kPdfEngineFile, folder / "pdfium" / kPdfEngineFile,
          folder / "resources" / kPdfEngineFile};
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> locate_pdf_engine(const fs::path& folder) {
  for (auto& candidate : pdf_engine_candidates(folder)) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Bitmap

PdfBitmap::PdfBitmap(PdfEngine* engine, void* handle) : engine_(engine), handle_(handle) {}

PdfBitmap::PdfBitmap(PdfBitmap&& other) noexcept
    : engine_(other.engine_), handle_(std::exchange(other.handle_, nullptr)) {}

PdfBitmap& PdfBitmap::operator=(PdfBitmap&& other) noexcept {
  if (this != &other) {
    // `old` takes the current handle and releases it at the end of this block. Without the self
    // check, assigning an object to itself would release the handle still in use.
    PdfBitmap old(std::move(*this));
    engine_ = other.engine_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PdfBitmap::~PdfBitmap() {
  if (handle_ != nullptr) {
    locked(engine_->api().bitmap_destroy, static_cast<FPDF_BITMAP>(handle_));
  }
}

PdfPixels PdfBitmap::pixels() const {
  if (handle_ == nullptr) return {};
  const auto& api = engine_->api();
  auto* bitmap = static_cast<FPDF_BITMAP>(handle_);
  PdfPixels result;
  result.data = static_cast<const std::uint8_t*>(locked(api.bitmap_buffer, bitmap));
  result.width = locked(api.bitmap_width, bitmap);
  result.height = locked(api.bitmap_height, bitmap);
  result.stride = locked(api.bitmap_stride, bitmap);
  // The factors are widened before multiplying: 40000 bytes × 60000 rows is 2400000000, more than
  // an int holds. `length` stays 0 when there is no buffer or a size is not positive.
  if (result.data != nullptr && result.stride > 0 && result.height > 0) {
    result.length =
        static_cast<std::size_t>(result.stride) * static_cast<std::size_t>(result.height);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Page

PdfPage::PdfPage(PdfEngine* engine, void* handle) : engine_(engine), handle_(handle) {}

PdfPage::PdfPage(PdfPage&& other) noexcept
    : engine_(other.engine_), handle_(std::exchange(other.handle_, nullptr)) {}

PdfPage& PdfPage::operator=(PdfPage&& other) noexcept {
  if (this != &other) {
    PdfPage old(std::move(*this));
    engine_ = other.engine_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PdfPage::~PdfPage() {
  if (handle_ != nullptr) locked(engine_->api().close_page, static_cast<FPDF_PAGE>(handle_));
}

double PdfPage::width_pt() const {
  if (handle_ == nullptr) return 0;
  return locked(engine_->api().get_page_width, static_cast<FPDF_PAGE>(handle_));
}

double PdfPage::height_pt() const {
  if (handle_ == nullptr) return 0;
  return locked(engine_->api().get_page_height, static_cast<FPDF_PAGE>(handle_));
}

std::expected<PdfBitmap, std::string> PdfPage::render(int width, int height,
                                                      std::uint8_t* into) const {
  if (handle_ == nullptr) return std::unexpected("页面未载入");
  // A caller's buffer gets an explicit int stride of width × 4, so its width may be at most
  // 536870911; with no buffer the engine picks the stride itself.
  if (width <= 0 || height <= 0 || (into != nullptr && width > INT_MAX / 4)) {
    return std::unexpected(fmt::format("位图尺寸无效（{}×{}）", width, height));
  }
  const double page_width = width_pt();
  const double page_height = height_pt();
  // Written as a negated test so that NaN is refused as well; the scale below divides by both
  // sizes.
  if (!(page_width > 0 && page_height > 0)) {
    return std::unexpected(fmt::format("页面尺寸无效（{}×{} pt）", page_width, page_height));
  }
  const auto& api = engine_->api();
  FPDF_BITMAP handle = locked(api.bitmap_create, width, height, FPDFBitmap_BGRA, into,
                              into != nullptr ? width * 4 : 0);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("无法创建 {}×{} 的位图", width, height));
  }
  // Owned from here on, so each early return below destroys the engine bitmap.
  PdfBitmap bitmap(engine_, handle);
  // The engine paints over whatever the bitmap holds, so the white has to come first; otherwise
  // areas the page leaves untouched would show old buffer contents.
  if (locked(api.bitmap_fill_rect, handle, 0, 0, width, height, FPDF_DWORD{0xFFFFFFFF}) == 0) {
    return std::unexpected("位图无法填充白底");
  }
  // Scales points to pixels with no shear or offset. A 612×792 pt page drawn at 1700×2200 gets
  // 1700/612 ≈ 2.778 and 2200/792 ≈ 2.778. The factors are independent, so a target of other
  // proportions stretches the page instead of leaving margins.
  const FS_MATRIX matrix{static_cast<float>(width / page_width),   0, 0,
                         static_cast<float>(height / page_height), 0, 0};
  const FS_RECTF clip{0, 0, static_cast<float>(width), static_cast<float>(height)};
  // The bitmap format puts blue first; FPDF_REVERSE_BYTE_ORDER makes the engine write red first,
  // which is the order PdfPixels promises.
  locked(api.render_page, handle, static_cast<FPDF_PAGE>(handle_), &matrix, &clip,
         FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER | FPDF_PRINTING);
  // The engine's drawing call reports nothing; what it left is checked instead.
  const PdfPixels pixels = bitmap.pixels();
  // A stride above width × 4 passes, so readers step from row to row by `stride`, not by width.
  if (locked(api.bitmap_format, handle) != FPDFBitmap_BGRA || pixels.data == nullptr ||
      pixels.width != width || pixels.height != height || pixels.stride < width * 4) {
    return std::unexpected("页面绘制失败");
  }
  return bitmap;
}

// ---------------------------------------------------------------------------------------------
// Document

// The open file that the engine reads through its callback, for the document's lifetime.
struct PdfDocument::Source {
  // Takes over `file` and closes it when destroyed. The access record points back to this object,
  // so its address must not change: copying is deleted, and PdfDocument holds it by pointer so
  // that the document itself can be moved.
  explicit Source(int file, unsigned long size) : fd(file) {
    access.m_FileLen = size;
    access.m_GetBlock = &Source::read_block;
    access.m_Param = this;
  }
  ~Source() { ::close(fd); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Fills the whole block and returns 1, or returns 0. The engine calls this from inside its own
  // functions, with the engine lock already held, so nothing here may go through locked().
  static int read_block(void* param, unsigned long position, unsigned char* buffer,
                        unsigned long size) {
    auto* self = static_cast<Source*>(param);
    // Comparing with the remaining length avoids an overflow in position + size. In a file of 1000
    // bytes, position 900 allows a size of 100 but not 101; the first test keeps the subtraction
    // from wrapping.
    if (position > self->access.m_FileLen || size > self->access.m_FileLen - position) return 0;
    while (size > 0) {
      const ssize_t n = ::pread(self->fd, buffer, size, static_cast<off_t>(position));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter after its size was taken; giving up here keeps the loop
      // from spinning.
      if (n <= 0) return 0;
      buffer += n;
      position += static_cast<unsigned long>(n);
      size -= static_cast<unsigned long>(n);
    }
    return 1;
  }

  int fd;
  FPDF_FILEACCESS access{};
};

PdfDocument::PdfDocument(PdfEngine* engine, void* handle, std::unique_ptr<Source> source)
    : engine_(engine), handle_(handle), source_(std::move(source)) {}

PdfDocument::PdfDocument(PdfDocument&& other) noexcept
    : engine_(other.engine_),
      handle_(std::exchange(other.handle_, nullptr)),
      source_(std::move(other.source_)) {}

PdfDocument& PdfDocument::operator=(PdfDocument&& other) noexcept {
  if (this != &other) {
    // `old` takes the handle and the source together, so the replaced document is closed before
    // its file is.
    PdfDocument old(std::move(*this));
    engine_ = other.engine_;
    handle_ = std::exchange(other.handle_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

PdfDocument::~PdfDocument() {
  // The engine may read its file until the document is closed; the file goes after.
  if (handle_ != nullptr) {
    locked(engine_->api().close_document, static_cast<FPDF_DOCUMENT>(handle_));
  }
}

int PdfDocument::page_count() const {
  if (handle_ == nullptr) return 0;
  return locked(engine_->api().get_page_count, static_cast<FPDF_DOCUMENT>(handle_));
}

std::expected<PdfPage, std::string> PdfDocument::load_page(int index) const {
  if (handle_ == nullptr) return std::unexpected("文档未打开");
  FPDF_PAGE page = locked(engine_->api().load_page, static_cast<FPDF_DOCUMENT>(handle_), index);
  if (page == nullptr) {
    // Counted only after a failure, to tell an index out of range from a page the engine could not
    // load. Indexes start at 0 and the text at 1: index 5 in a document of 5 pages reports page 6
    // of 5.
    const int count = page_count();
    if (index < 0 || index >= count) {
      return std::unexpected(fmt::format("页面错误：没有第 {} 页（共 {} 页）", index + 1, count));
    }
    return std::unexpected(fmt::format("页面错误：第 {} 页无法载入", index + 1));
  }
  return PdfPage(engine_, page);
}

// ---------------------------------------------------------------------------------------------
// Engine

PdfEngine::PdfEngine(std::unique_ptr<Api> api) : api_(std::move(api)) {}

std::expected<PdfDocument, std::string> PdfEngine::open_document(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the reason is saved first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  // Opening a directory read-only succeeds, so it is refused here with the matching system error.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error_text(EISDIR));
  }
  // From here the source owns the descriptor and closes it on every path, a refused load included.
  // The size is fixed at this point; read_block serves nothing beyond it.
  auto source = std::make_unique<PdfDocument::Source>(fd, static_cast<unsigned long>(st.st_size));
  FPDF_DOCUMENT document = nullptr;
  unsigned long error = FPDF_ERR_SUCCESS;
  {
    // The last error belongs to this load only while the lock is held.
    std::lock_guard lock(engine_mutex());
    document = api_->load_custom_document(&source->access, nullptr);
    if (document == nullptr) error = api_->get_last_error();
  }
  if (document == nullptr) return std::unexpected(engine_error_text(error));
  return PdfDocument(this, document, std::move(source));
}

namespace {

// Loads `library` and resolves every entry point; the loader's reason when it cannot.
std::expected<std::unique_ptr<PdfEngine::Api>, std::string> load_engine_api(
    const fs::path& library) {
  // The dynamic loader serialises these calls itself; this lock does it once more, visibly,
  // because ThreadSanitizer cannot see the loader's own lock and takes two racing binds'
  // dlopen and dlclose bookkeeping for a data race.
  std::lock_guard lock(loader_mutex());
  // RTLD_NOW makes unresolved functions fail here and not in the middle of a print; RTLD_LOCAL
  // keeps the library's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(std::string(text != nullptr ? text : "dlopen failed"));
  }
  auto api = std::make_unique<PdfEngine::Api>();
  api->library = handle;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& slot) {
    if (missing == nullptr && !resolve(handle, name, slot)) missing = name;
  };
  // Every function slot of Api needs a line here; one left out would stay null and crash at its
  // first call.
  need("FPDF_InitLibrary", api->init_library);
  need("FPDF_LoadCustomDocument", api->load_custom_document);
  need("FPDF_GetLastError", api->get_last_error);
  need("FPDF_GetPageCount", api->get_page_count);
  need("FPDF_LoadPage", api->load_page);
  need("FPDF_GetPageWidthF", api->get_page_width);
  need("FPDF_GetPageHeightF", api->get_page_height);
  need("FPDFBitmap_CreateEx", api->bitmap_create);
  need("FPDFBitmap_FillRect", api->bitmap_fill_rect);
  need("FPDF_RenderPageBitmapWithMatrix", api->render_page);
  need("FPDFBitmap_GetFormat", api->bitmap_format);
  need("FPDFBitmap_GetWidth", api->bitmap_width);
  need("FPDFBitmap_GetHeight", api->bitmap_height);
  need("FPDFBitmap_GetBuffer", api->bitmap_buffer);
  need("FPDFBitmap_GetStride", api->bitmap_stride);
  need("FPDFBitmap_Destroy", api->bitmap_destroy);
  need("FPDF_ClosePage", api->close_page);
  need("FPDF_CloseDocument", api->close_document);
  if (missing != nullptr) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("missing entry point {}", missing));
  }
  return api;
}

}  // namespace

std::expected<PdfEngine*, std::string> bind_pdf_engine(const fs::path& library) {
  if (PdfEngine* engine = bound_engine.load(std::memory_order_acquire)) return engine;

  auto api = load_engine_api(library);
  if (!api) return std::unexpected(std::move(api.error()));
  void* handle = (*api)->library;
  auto engine = std::unique_ptr<PdfEngine>(new PdfEngine(std::move(*api)));
  PdfEngine* installed = nullptr;
  {
    // Installed and initialised under the engine lock: whoever sees the binding and then
    // calls into it waits for the initialisation.
    std::lock_guard lock(engine_mutex());
    // The exchange succeeds only while nothing is bound. On failure it writes the winner's pointer
    // to `installed`, which is what the losing thread returns.
    if (bound_engine.compare_exchange_strong(installed, engine.get(), std::memory_order_acq_rel)) {
      installed = engine.release();
      installed->api().init_library();
      return installed;
    }
  }
  // Another thread installed its binding first: this one's library handle goes.
  std::lock_guard lock(loader_mutex());
  ::dlclose(handle);
  // The loader counts opens, so closing this handle leaves the winner's library loaded even when
  // both came from the same file.
  return installed;
}

}  // namespace hub::print
