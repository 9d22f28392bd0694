#pragma once
// Document printing: a PDF file on a configured document printer, sent unchanged over raw TCP
// or rendered page by page onto a print queue. The caller owns the file; it is only read.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/base/config.hpp"
#include "core/platform/print_queue.hpp"
#include "core/print/doc_options.hpp"
#include "core/print/print_env.hpp"
#include "core/print/print_error.hpp"
#include "core/rt/clock.hpp"

namespace hub::print {

inline constexpr std::uint32_t kMaxDocCopies = 99;
inline constexpr int kMaxDocPages = 1000;
inline constexpr int kDocRenderDpi = 300;
// The largest page bitmap drawn, in pixels: an A0 sheet at 300 dpi is about 140 M, so this
// allows A2 and refuses what no document printer takes.
inline constexpr std::int64_t kMaxPagePixels = std::int64_t{64} * 1024 * 1024;
inline constexpr std::string_view kSpoolDocumentName = "Ternvale Document";
inline constexpr std::string_view kDocEngineLabel = "pdfium+gdi";

// What a document print has done so far, for a time limit that fires only when nothing moves:
// a long document that keeps rendering pages and handing them over is no silent printer.
struct DocProgress {
  explicit DocProgress(rt::Clock& limit_clock) : clock(&limit_clock) {}
  // A page rendered or handed to the queue, now.
  void step() { last_step.store(clock->now().time_since_epoch().count()); }
  std::optional<rt::Clock::time_point> last() const {
    const auto at = last_step.load();
    if (at == kNone) return std::nullopt;
    return rt::Clock::time_point(rt::Clock::duration(at));
  }

  rt::Clock* const clock;  // the time limit's clock
  static constexpr rt::Clock::duration::rep kNone =
      std::numeric_limits<rt::Clock::duration::rep>::min();
  std::atomic<rt::Clock::duration::rep> last_step{kNone};
  // The step under way waits on the printer or its queue, not on the hub's own rendering.
  std::atomic<bool> at_printer{true};
};

// Where documents go: the network transport, the print queues and the engine's folder.
struct DocumentEnv {
  PrintEnv transport;
  std::shared_ptr<platform::print_queue::Backend> queues;  // never null
  // Where the engine library is looked for; none: the executable's folder.
  std::optional<std::filesystem::path> engine_folder;
  // Told of every page step when set.
  std::shared_ptr<DocProgress> progress;
};

// Checks the printer and the file, then prints on the printer's connection. A stop request
// (the caller's time limit) ends the wait at once; queue printing then stops before its next
// page and withdraws the document.
[[nodiscard]] boost::asio::awaitable<std::expected<void, PrintError>> print_document(
    base::PrinterEntry printer, std::filesystem::path path, DocPrintOptions options,
    DocumentEnv env, std::stop_token stop = {});

// Renders every page and sends it to the queue named by the printer's address, once per copy
// when the queue cannot make the copies itself. Checks `cancel` before every page. Blocking.
[[nodiscard]] std::expected<void, PrintError> print_pdf_on_queue(const base::PrinterEntry& printer,
                                                                 const std::filesystem::path& path,
                                                                 const DocPrintOptions& options,
                                                                 const std::atomic<bool>& cancel,
                                                                 const DocumentEnv& env);

// The bitmap size of a page at the render resolution, or why the page cannot be drawn.
[[nodiscard]] std::expected<std::pair<int, int>, std::string> page_bitmap_size(double width_pt,
                                                                               double height_pt);

}  // namespace hub::print
