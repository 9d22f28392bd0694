#pragma once
// The print operations of the hub, one implementation for every caller: a WebSocket action, a
// UI command or a cloud print job.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/diag_event.hpp"
#include "core/print/doc_options.hpp"
#include "core/print/host_status.hpp"
#include "core/print/print_tasks.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::print {

// Why an operation was refused or did not complete, before or instead of any printer work.
struct [[nodiscard]] RequestError {
  enum class Kind : std::uint8_t {
    MissingInput,     // a required input is empty
    BadDeviceId,      // the device id names no known connection
    PrinterNotFound,  // no configured printer has the device id
    SaveFailed,       // the change is made in memory, config.toml was not written
    BadEncoding,      // the document is not strict base64
    DocumentTooLarge,
    NotPdf,          // the decoded document does not begin as a PDF
    KindMismatch,    // a document for a printer that is not a document printer
    TempFileFailed,  // the document could not be written to its temporary file
  };
  Kind kind = Kind::MissingInput;
  // SaveFailed, TempFileFailed: why the file was not written; BadEncoding: the decoder's text;
  // KindMismatch: the printer's name.
  std::string detail;
};

// The largest decoded document accepted.
inline constexpr std::size_t kMaxDocumentBytes = 20 * 1024 * 1024;

// One label to print on a configured printer.
struct LabelRequest {
  std::string device_id;
  std::string zpl;
  std::uint32_t copies = 1;  // clamped by the printing layer
  std::optional<base::PaperSize> required_paper;
};

// One PDF to print on a configured document printer.
struct DocumentRequest {
  std::string device_id;
  std::string data_base64;
  std::string file_name;  // only logged
  DocPrintOptions options;
};

// A printer to add, or to put in place of the one with the same device id.
struct PrinterRegistration {
  std::string device_id;  // "usb:…", "net:…" or "spooler:…"
  std::string name;
  std::optional<std::string> kind;  // none: guessed from the name
  bool is_default = false;
};

// The print operations over the live configuration; one per hub.
class PrintService {
 public:
  // Label jobs run detached on the caller's runtime and report to `events` and `diag`: stop
  // that runtime before the service and the parts given here go. `env.usb` must be set.
  PrintService(base::ConfigStore& config, ws::EventBus& events, base::DiagSink& diag,
               PrintTaskEnv env);
  PrintService(const PrintService&) = delete;
  PrintService& operator=(const PrintService&) = delete;

  // Every configured printer with its probed state, in configuration order.
  [[nodiscard]] boost::asio::awaitable<std::vector<ProbedPrinter>> list_printers();

  // Accepts the label and starts its job; the job id. The job's end is pushed as
  // "print.job_completed".
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, RequestError>> print_label(
      LabelRequest request);

  // Decodes and checks the document, writes it to a private temporary file and starts its job;
  // the job id. The job's end is pushed as "print.job_completed".
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, RequestError>> print_document(
      DocumentRequest request);

  // Starts a discovery on the caller's runtime; its result is pushed as "printer.discovered".
  [[nodiscard]] boost::asio::awaitable<void> start_discovery();

  // The state of one configured printer, without a limit beyond the query's own.
  [[nodiscard]] boost::asio::awaitable<std::expected<PrinterState, RequestError>> printer_status(
      std::string device_id);

  // Makes the printer the only default among the printers of its kind and saves; the kind.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, RequestError>>
  set_default_printer(std::string device_id);

  // Adds or replaces the printer and saves.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, RequestError>> register_printer(
      PrinterRegistration registration);

 private:
  [[nodiscard]] boost::asio::awaitable<std::optional<base::PrinterEntry>> configured_printer(
      std::string device_id);

  base::ConfigStore& config_;
  ws::EventBus& events_;
  base::DiagSink& diag_;
  PrintTaskEnv env_;
};

}  // namespace hub::print
