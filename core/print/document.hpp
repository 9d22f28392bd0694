#pragma once
// Document printing: a PDF file on a configured document printer, sent unchanged over raw TCP
// or rendered page by page onto a print queue. The caller owns the file; it is only read.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/base/config.hpp"
#include "core/platform/print_queue.hpp"
#include "core/print/doc_options.hpp"
#include "core/print/print_env.hpp"
#include "core/print/print_error.hpp"

namespace hub::print {

inline constexpr std::uint32_t kMaxDocCopies = 99;
inline constexpr int kMaxDocPages = 1000;
inline constexpr int kDocRenderDpi = 300;
// The largest page bitmap drawn, in pixels: an A0 sheet at 300 dpi is about 140 M, so this
// allows A2 and refuses what no document printer takes.
inline constexpr std::int64_t kMaxPagePixels = std::int64_t{64} * 1024 * 1024;
inline constexpr std::string_view kSpoolDocumentName = "Ternvale Document";
inline constexpr std::string_view kDocEngineLabel = "pdfium+gdi";

// Where documents go: the network transport, the print queues and the engine's folder.
struct DocumentEnv {
  PrintEnv transport;
  std::shared_ptr<platform::print_queue::Backend> queues;  // never null
  // Where the engine library is looked for; none: the executable's folder.
  std::optional<std::filesystem::path> engine_folder;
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
