#pragma once
// The print tasks behind the printer requests: the label print job and the status probes of
// the printer list. Each runs under a deadline; at the deadline its printer I/O is stopped
// before the time-out is reported, so nothing reaches the printer after the failure is known.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/diag_event.hpp"
#include "core/platform/print_queue.hpp"
#include "core/print/discovery.hpp"
#include "core/print/doc_options.hpp"
#include "core/print/document.hpp"
#include "core/print/host_status.hpp"
#include "core/print/print_env.hpp"
#include "core/print/print_error.hpp"
#include "core/rt/clock.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::print {

// Where the print tasks do their device work, and their limits; the defaults are the system's.
struct PrintTaskEnv {
  boost::asio::thread_pool& blocking_pool;           // runs USB calls; outlives every task
  std::shared_ptr<platform::usb::Backend> usb;       // the USB bus; never null
  rt::Clock* clock = &rt::system_clock();            // times the job and probe deadlines
  rt::Clock* transport_clock = &rt::system_clock();  // times the transports' own limits
  PrintLimits limits = {};
  rt::Clock::duration label_job_limit = std::chrono::seconds(30);
  rt::Clock::duration status_probe_limit = std::chrono::seconds(2);
  // How long a stopped operation may take to end before its time-out is reported anyway.
  rt::Clock::duration wind_down_limit = std::chrono::seconds(1);
  // Document printing on print queues; none refuses nothing but prints nothing either.
  std::shared_ptr<platform::print_queue::Backend> queues = {};
  std::optional<std::filesystem::path> engine_folder = {};  // none: the executable's folder
  rt::Clock::duration document_job_limit = std::chrono::seconds(120);
  // How long a timed-out job's PDF stays for the print still reading it.
  rt::Clock::duration late_document_delete = std::chrono::seconds(300);
  // Where discovery asks for network printers, and for how long per service type.
  boost::asio::ip::udp::endpoint mdns_target = mdns_multicast_endpoint();
  rt::Clock::duration mdns_window = kMdnsBrowseWindow;
};

// The transports' share of the environment.
PrintEnv transport_env(const PrintTaskEnv& env);
// Document printing's share of the environment.
DocumentEnv document_env(const PrintTaskEnv& env);
// Discovery's share of the environment.
DiscoveryEnv discovery_env(const PrintTaskEnv& env);

// Where a finished label job reports: the diagnostics and the connections. Both outlive the job.
struct JobReporting {
  base::DiagSink& diag;
  ws::EventBus& events;
};

// The inputs of one label job, owned by its task.
struct LabelJob {
  base::PrinterEntry printer;  // as configured when the job was accepted
  std::string zpl;
  std::optional<base::PaperSize> required_paper;
  std::uint32_t copies = 1;
  std::string job_id;
};

// The inputs of one document job, owned by its task; the job owns the file from now on.
struct DocumentJob {
  base::PrinterEntry printer;  // of kind "document", as configured when the job was accepted
  std::filesystem::path pdf_path;
  DocPrintOptions options;
  std::string job_id;
};

// "[CODE] message" of a failed print.
[[nodiscard]] std::string job_error_text(const PrintError& error);

// The diagnostic event of a failed local print job: step "print_local", the error's code, the
// prefix and the error's text as message, the printer and the job.
[[nodiscard]] base::DiagEvent print_failure_diag_event(std::string_view message_prefix,
                                                       const PrintError& error,
                                                       const base::PrinterEntry& printer,
                                                       std::string_view job_id);

// Prints within the label limit, then counts the outcome, queues a diagnostic event on
// failure, logs, and sends "print.job_completed" last.
boost::asio::awaitable<void> run_print_label_job(LabelJob job, PrintTaskEnv env,
                                                 JobReporting report);

// Starts the job detached on the runtime behind `ex` (not on a strand of the caller).
void start_print_label_job(const boost::asio::any_io_executor& ex, LabelJob job, PrintTaskEnv env,
                           JobReporting report);

// Prints within the document limit, removes the PDF (after a delay when the print may still
// be reading it), then reports like the label job.
boost::asio::awaitable<void> run_print_document_job(DocumentJob job, PrintTaskEnv env,
                                                    JobReporting report);

// Starts the job detached on the runtime behind `ex`.
void start_print_document_job(const boost::asio::any_io_executor& ex, DocumentJob job,
                              PrintTaskEnv env, JobReporting report);

// Discovers the printers and pushes them as "printer.discovered"; nothing else.
boost::asio::awaitable<void> run_printer_discovery_job(DiscoveryEnv env, ws::EventBus& events);

// A printer with the state its probe found.
struct ProbedPrinter {
  base::PrinterEntry printer;
  PrinterState state = PrinterState::Unknown;
};

// The printer's state within the probe limit; unknown when the limit passes first. None when
// the query itself failed.
[[nodiscard]] boost::asio::awaitable<std::optional<ProbedPrinter>> probe_printer_status(
    base::PrinterEntry printer, PrintTaskEnv env);

// Probes all printers at once, each as a task of its own; the results in list order, those of
// failed probes left out.
[[nodiscard]] boost::asio::awaitable<std::vector<ProbedPrinter>> probe_printers(
    std::vector<base::PrinterEntry> printers, PrintTaskEnv env);

}  // namespace hub::print
