/*
 * Prints a PDF either by sending its bytes to a network printer or by rendering each page to a
 * bitmap for a print queue. The coroutine checks printer kind and file header, picks the path by
 * connection, and moves blocking work to a pool. The queue path checks engine, document and page
 * count before it opens the queue, then loops over copies and pages with one reused pixel buffer.
 * A shared atomic flag carries cancellation from the coroutine to the worker, which looks at it
 * before each page.
 */
#include "core/print/document.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <system_error>
#include <utility>

#include "core/base/log.hpp"
#include "core/platform/fs.hpp"
#include "core/print/engine/pixel_swap.hpp"
#include "core/print/net_transport.hpp"
#include "core/print/pdf_engine.hpp"
#include "core/print/print_texts.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/task.hpp"
#include "core/ws/free_memory.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
namespace pq = platform::print_queue;
using Result = std::expected<void, PrintError>;

// 0 becomes 1 and 250 becomes 99, so later narrowing to 16 bits loses nothing.
std::uint32_t clamp_doc_copies(std::uint32_t copies) {
  return std::clamp<std::uint32_t>(copies, 1, kMaxDocCopies);
}

// The size is only logged, so an unreadable file gives 0 here and is left for the later checks to
// report.
std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A file that is missing or shorter than five bytes fails the read and counts as no PDF. The
// length is passed explicitly because head has no terminator.
bool starts_as_pdf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[5] = {};
  return in.read(head, sizeof head) && std::string_view(head, sizeof head) == "%PDF-";
}

// Calls without arguments pick this overload over the template, so their text is used as it stands
// and braces in it are not parsed.
PrintError doc_failed(std::string_view text) { return PrintError::doc_failed(std::string(text)); }

// The format is checked at run time only: a text whose placeholders do not fit the arguments
// throws instead of failing to compile.
template <typename... Args>
PrintError doc_failed(std::string_view format, Args&&... args) {
  return PrintError::doc_failed(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// Sets the flag when the call that holds it ends or is abandoned.
class CancelGuard {
 public:
  // The flag is shared, so a worker still running after the coroutine's frame is destroyed can
  // read it.
  explicit CancelGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~CancelGuard() { flag_->store(true); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Texts that match nothing, such as "auto" and "none", leave the default of JobSettings in place.
// The caller must have clamped copies, since they are narrowed to 16 bits.
pq::JobSettings job_settings(const DocPrintOptions& options, std::uint32_t copies) {
  pq::JobSettings job;
  if (options.paper == "a4") job.paper = pq::Paper::A4;
  if (options.paper == "letter") job.paper = pq::Paper::Letter;
  if (options.duplex == "long") job.sides = pq::Sides::TwoSidedLongEdge;
  if (options.duplex == "short") job.sides = pq::Sides::TwoSidedShortEdge;
  job.copies = static_cast<std::uint16_t>(copies);
  return job;
}

// The page images of one job, drawn one after the other into the same memory: a fresh buffer
// per page costs more in page faults than the drawing itself.
class PageBuffer {
 public:
  // Room for a width × height page of 4-byte pixels; null when memory runs out.
  std::uint8_t* room(int width, int height) {
    // Within the page limit of 64 Mi pixels this reaches at most 256 MiB.
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (bytes > size_) {
      // The old block is freed before the larger one is requested, so the two are not held
      // together; earlier pixels are lost. If the allocation fails, size_ drops to 0 and the next
      // call tries again.
      data_.reset();
      data_.reset(new (std::nothrow) std::uint8_t[bytes]);
      size_ = data_ ? bytes : 0;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  // Bytes held by data_; it grows but does not shrink for smaller pages, which use the front of
  // the block.
  std::size_t size_ = 0;
};

// The engine's R,G,B,A rows, exactly width × 4 bytes each, turned into the B,G,R,A pixels the
// queue draws, in place.
void to_queue_order(std::uint8_t* pixels, int width, int height) {
  // The count is in pixels, not bytes.
  swap_red_blue(pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
}

// One page inside a started document; the document is aborted on any failure.
// Marks the steps of a page for a progress-aware time limit; does nothing without one.
struct ProgressMark {
  // Null when nobody watches the progress; every method then does nothing.
  DocProgress* progress;
  void hub_work() const {
    if (progress != nullptr) progress->at_printer.store(false);
  }
  void printer_work() const {
    if (progress != nullptr) progress->at_printer.store(true);
  }
  void step() const {
    if (progress != nullptr) progress->step();
  }
};

// Sends one page, index counted from 0, into a document the caller has started and must abort on
// an error. Cancellation is tested once, on entry, so a page already under way is finished first.
// The returned pixels belong to the shared buffer and are overwritten by the next page.
Result send_page(const PdfDocument& document, int index, pq::Document& out, PageBuffer& buffer,
                 const std::atomic<bool>& cancel, const ProgressMark& mark) {
  if (cancel.load()) return std::unexpected(doc_failed(kDocCancelled));
  mark.hub_work();
  auto page = document.load_page(index);
  if (!page) return std::unexpected(doc_failed(kDocRenderFailed, page.error()));
  // Checked before rendering: the queue would refuse the bitmap only once it was drawn.
  const auto size = page_bitmap_size(page->width_pt(), page->height_pt());
  if (!size) {
    return std::unexpected(
        doc_failed(kDocRenderFailed, fmt::format("第 {} 页{}", index + 1, size.error())));
  }
  const auto [width, height] = *size;
  std::uint8_t* pixels = buffer.room(width, height);
  if (pixels == nullptr) {
    return std::unexpected(
        doc_failed(kDocRenderFailed, fmt::format("内存不足（{}×{} 像素）", width, height)));
  }
  {
    // The bitmap draws straight into the shared buffer, so the pixels remain usable after it is
    // destroyed at the end of this block.
    auto bitmap = page->render(width, height, pixels);
    if (!bitmap) return std::unexpected(doc_failed(kDocRenderFailed, bitmap.error()));
    const PdfPixels px = bitmap->pixels();
    if (px.width <= 0 || px.height <= 0 || px.data == nullptr) {
      return std::unexpected(doc_failed(kDocBlankPage));
    }
  }  // the engine's bitmap goes before the page is sent; its pixels stay in the buffer
  to_queue_order(pixels, width, height);
  // The step is stamped before the flag turns to the printer, so waiting is measured from the
  // hand-over and not from the end of the previous page.
  mark.step();
  mark.printer_work();
  if (!out.start_page()) return std::unexpected(doc_failed(kDocPageFailed));
  if (!out.draw_page({pixels, width, height})) {
    return std::unexpected(doc_failed(kDocDrawFailed));
  }
  if (!out.end_page()) return std::unexpected(doc_failed(kDocPageFailed));
  // The flag stays on the printer after this, so the time spent in finish() after the last page
  // counts as printer time.
  mark.step();
  return {};
}

}  // namespace

// Converts points to pixels at 300/72 per point: an A4 page of 595×842 pt becomes 2479×3508. Sizes
// stay in double until both limits have passed, because casting an oversized double to int is
// undefined.
std::expected<std::pair<int, int>, std::string> page_bitmap_size(double width_pt,
                                                                 double height_pt) {
  // Finiteness is tested separately because NaN would pass both comparisons with zero.
  if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || width_pt <= 0 || height_pt <= 0) {
    return std::unexpected(fmt::format("页面尺寸无效（{}×{} pt）", width_pt, height_pt));
  }
  const double scale = static_cast<double>(kDocRenderDpi) / 72.0;
  // A sliver of 0.1 pt would round to 0 pixels; it is raised to 1.
  const double w = std::max(1.0, std::round(width_pt * scale));
  const double h = std::max(1.0, std::round(height_pt * scale));
  if (w > pq::kMaxPageSide || h > pq::kMaxPageSide) {
    return std::unexpected(
        fmt::format("页面太长（{}×{} pt，{:.0f}×{:.0f} 像素，打印队列每边最多 {} 像素）", width_pt,
                    height_pt, w, h, pq::kMaxPageSide));
  }
  // Two sides that are each allowed can still be too much together: 9000×9000 is 81,000,000
  // pixels, above the 67,108,864 permitted.
  if (w * h > static_cast<double>(kMaxPagePixels)) {
    return std::unexpected(
        fmt::format("页面太大（{}×{} pt，{:.0f}×{:.0f} 像素）", width_pt, height_pt, w, h));
  }
  return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
}

namespace {

// Does the whole queue job on the calling thread. Locals are destroyed in reverse order, so the
// context goes before its queue and the document before its engine; keep that order when moving
// declarations.
Result print_pages_on_queue(const base::PrinterEntry& printer, const std::filesystem::path& path,
                            const DocPrintOptions& options, const std::atomic<bool>& cancel,
                            const DocumentEnv& env) {
  rt::Clock& clock = *env.transport.clock;
  const auto start = clock.now();
  const std::uint32_t copies = clamp_doc_copies(options.copies);
  const std::string tag = printer_log_tag(printer);

  // A configured folder replaces the executable's folder; it is not searched in addition to it.
  const std::optional<std::filesystem::path> folder =
      env.engine_folder ? env.engine_folder : executable_folder();
  const std::optional<std::filesystem::path> library =
      folder ? locate_pdf_engine(*folder) : std::nullopt;
  if (!library)
    return std::unexpected(PrintError::doc_engine_missing(std::string(kDocEngineMissing)));
  log::diag_logf("{} print_document_windows: pdfium.dll={}", tag, library->string());
  auto engine = bind_pdf_engine(*library);
  if (!engine) {
    return std::unexpected(PrintError::doc_engine_missing(
        fmt::format(fmt::runtime(kDocEngineLoadFailed), engine.error())));
  }

  auto document = (*engine)->open_document(path);
  if (!document) {
    return std::unexpected(
        PrintError::doc_invalid_pdf(fmt::format(fmt::runtime(kDocOpenFailed), document.error())));
  }
  const int pages = document->page_count();
  // The page count is checked before the queue is opened, so an empty or overlong document leaves
  // no job there.
  if (pages <= 0) return std::unexpected(PrintError::doc_invalid_pdf(std::string(kDocNoPages)));
  if (pages > kMaxDocPages)
    return std::unexpected(doc_failed(kDocTooManyPages, pages, kMaxDocPages));
  log::diag_logf("{} print_document_windows: 共 {} 页，耗时={}ms，开始逐页渲染+GDI 落纸", tag,
                 pages, elapsed_ms(clock, start));

  auto queue = env.queues->open(printer.address);
  if (!queue) return std::unexpected(doc_failed(kDocQueueOpenFailed, queue.error().text));
  const auto base_mode = (*queue)->read_device_mode();
  if (!base_mode) return std::unexpected(doc_failed(kDocModeFailed));
  // A refused setting is not fatal: the queue's own mode is used, without the requested paper and
  // duplex, and copies are made by passes.
  const auto applied = (*queue)->apply(*base_mode, job_settings(options, copies));
  pq::DeviceMode mode = applied ? *applied : *base_mode;
  // The returned mode shows what the queue accepted. Asking for 3 copies and getting 1 back means
  // unsupported, hence 3 passes of one copy. The comparison is signed, so a value with the top bit
  // set counts as negative.
  const bool copies_supported = applied && (copies == 1 || static_cast<std::int16_t>(mode.copies) >=
                                                               static_cast<std::int16_t>(copies));
  // Passes make the copies then: a queue that also made some would multiply them.
  if (!copies_supported) mode.copies = 1;
  log::diag_logf("{} gdi: copies={} copies_supported={} paper={} duplex={}", tag, copies,
                 copies_supported, options.paper, options.duplex);
  auto context = (*queue)->create_context(mode);
  if (!context) return std::unexpected(doc_failed(kDocContextFailed));

  const ProgressMark mark{env.progress.get()};
  PageBuffer buffer;
  const std::uint32_t passes = copies_supported ? 1 : copies;
  // Each pass is a document of its own. If pass 3 fails, only that one is aborted; the two already
  // finished are not withdrawn.
  for (std::uint32_t pass = 1; pass <= passes; ++pass) {
    auto out = (*context)->start_document(kSpoolDocumentName);
    if (!out) return std::unexpected(doc_failed(kDocNotAccepted));
    for (int i = 0; i < pages; ++i) {
      // A cancelled page arrives here as an error as well, so cancellation also aborts the started
      // document.
      if (Result sent = send_page(*document, i, **out, buffer, cancel, mark); !sent) {
        (*out)->abort();
        return sent;
      }
    }
    if (!(*out)->finish()) {
      (*out)->abort();
      return std::unexpected(doc_failed(kDocNotAccepted));
    }
    log::diag_logf("{} gdi: 第 {}/{} 次发送完成（{} 页）", tag, pass, passes, pages);
  }
  return {};
}

}  // namespace

Result print_pdf_on_queue(const base::PrinterEntry& printer, const std::filesystem::path& path,
                          const DocPrintOptions& options, const std::atomic<bool>& cancel,
                          const DocumentEnv& env) {
  // The work sits in a separate function so that its locals are destroyed before the memory is
  // given back.
  Result result = print_pages_on_queue(printer, path, options, cancel, env);
  // The job's page buffer, document and queue are gone by now; what the allocator keeps of
  // them would otherwise stay with the hub until the next document.
  ws::give_back_freed_memory();
  return result;
}

// Parameters are taken by value because the coroutine's frame must own them across suspensions. A
// wrong kind or header returns at once, while an error stored in result by a connection branch
// reaches the closing log line.
asio::awaitable<Result> print_document(base::PrinterEntry printer, std::filesystem::path path,
                                       DocPrintOptions options, DocumentEnv env,
                                       std::stop_token stop) {
  rt::Clock& clock = *env.transport.clock;
  const auto start = clock.now();
  // The network path uses this value directly; the queue path clamps again for callers that enter
  // there.
  options.copies = clamp_doc_copies(options.copies);
  const std::string tag = printer_log_tag(printer);
  log::diag_logf(
      "{} print_document 入口: connection={} kind={} address={} file={} bytes={} copies={} "
      "paper={} duplex={}",
      tag, printer.connection, printer.kind, printer.address, path.string(),
      file_size_or_zero(path), options.copies, options.paper, options.duplex);
  if (printer.kind != "document") {
    co_return std::unexpected(
        PrintError::doc_kind_mismatch(fmt::format(fmt::runtime(kDocKindMismatch), printer.name)));
  }
  if (!starts_as_pdf(path))
    co_return std::unexpected(PrintError::doc_invalid_pdf(std::string(kDocNotPdf)));

  // Starts as success, so the network branch assigns it only on failure.
  Result result;
  if (printer.connection == "usb") {
    result = std::unexpected(doc_failed(kDocUsbRefused));
  } else if (printer.connection == "network") {
    // The file is read whole into memory on the pool, so the disk does not block the coroutine's
    // thread.
    auto read = [path] { return platform::read_file(path); };
    auto bytes = co_await rt::spawn_blocking(*env.transport.blocking_pool, std::move(read));
    if (!bytes) {
      result =
          std::unexpected(PrintError::io(fmt::format(fmt::runtime(kDocReadFailed), bytes.error())));
    } else {
      // Paper and duplex are not passed on here: the bytes go out unrendered, and only the copy
      // count applies.
      auto sent =
          co_await send_raw_tcp(printer, std::move(*bytes), options.copies, env.transport, stop);
      if (!sent) result = std::unexpected(std::move(sent.error()));
    }
  } else if (printer.connection == "spooler") {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Covers the ways out that involve no stop request, such as destruction of the suspended
    // coroutine: the worker then stops before its next page.
    const CancelGuard guard(cancel);
    // If the stop was requested earlier, the callback runs right here and the job ends at its
    // first page.
    const std::stop_callback on_stop(stop, [cancel] { cancel->store(true); });
    // Everything is captured by value because the worker may outlive this coroutine; the copied
    // env keeps the queues and the progress object alive.
    auto job = [printer, path, options, cancel, env] {
      return print_pdf_on_queue(printer, path, options, *cancel, env);
    };
    std::exception_ptr failure;
    try {
      // Exceptions thrown by the job come out of this await and are turned into a PrintError
      // below, so callers get them as an ordinary failure.
      result = co_await rt::spawn_blocking(*env.transport.blocking_pool, std::move(job));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return std::unexpected(doc_failed(kDocTaskFailed, rt::exception_text(failure)));
    }
  } else {
    // The connection is compared exactly, so a different spelling or letter case ends here too.
    result = std::unexpected(
        PrintError::bad_address(fmt::format(fmt::runtime(kUnknownConnection), printer.connection)));
  }

  const long long ms = elapsed_ms(clock, start);
  if (result) {
    log::diag_log(
        fmt::format("{} print_document 完成: engine={} 耗时={}ms", tag, kDocEngineLabel, ms));
  } else {
    log::diag_logf("{} print_document 失败: engine={} code={} err={} 耗时={}ms", tag,
                   kDocEngineLabel, result.error().code(), print_error_message(result.error()), ms);
  }
  co_return result;
}

}  // namespace hub::print
