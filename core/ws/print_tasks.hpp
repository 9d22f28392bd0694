#pragma once
// The request tasks of the printer actions: the label print job and the status probes of the
// printer list. Each runs under a deadline; at the deadline its printer I/O is stopped before
// the time-out is reported, so nothing reaches the printer after the failure is known.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/diag/diag_event.hpp"
#include "core/print/host_status.hpp"
#include "core/print/print_env.hpp"
#include "core/print/print_error.hpp"
#include "core/rt/broadcast.hpp"
#include "core/rt/clock.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::ws {

class HubState;

// Where the print tasks do their device work, and their limits; the defaults are the system's.
struct PrintTaskEnv {
  boost::asio::thread_pool* blocking_pool = nullptr;  // none: ws_blocking_pool()
  rt::Clock* clock = &rt::system_clock();             // times the job and probe deadlines
  rt::Clock* transport_clock = &rt::system_clock();   // times the transports' own limits
  print::PrintLimits limits;
  rt::Clock::duration label_job_limit = std::chrono::seconds(30);
  rt::Clock::duration status_probe_limit = std::chrono::seconds(2);
  // How long a stopped operation may take to end before its time-out is reported anyway.
  rt::Clock::duration wind_down_limit = std::chrono::seconds(1);
};

// A copy of the process-wide environment that new print tasks take.
PrintTaskEnv print_task_env();
// Replaces it; start-up hands it the WebSocket runtime's blocking pool.
void set_print_task_env(PrintTaskEnv env);

// Installs an environment for its lifetime and puts the previous one back after.
class ScopedPrintTaskEnv {
 public:
  explicit ScopedPrintTaskEnv(PrintTaskEnv env) : previous_(print_task_env()) {
    set_print_task_env(env);
  }
  ~ScopedPrintTaskEnv() { set_print_task_env(previous_); }
  ScopedPrintTaskEnv(const ScopedPrintTaskEnv&) = delete;
  ScopedPrintTaskEnv& operator=(const ScopedPrintTaskEnv&) = delete;

 private:
  PrintTaskEnv previous_;
};

// The transports' share of the environment.
print::PrintEnv transport_env(const PrintTaskEnv& env);

// The inputs of one label job, owned by its task.
struct LabelJob {
  base::PrinterEntry printer;
  std::string zpl;
  std::optional<base::PaperSize> required_paper;
  std::uint32_t copies = 1;
  base::PrinterEntry diag_printer;  // the same entry, for the tally and the diagnostic event
  std::string job_id;
  std::string printer_name;
  std::optional<std::string> paper_label;  // the printer's paper when the job was accepted
  std::shared_ptr<HubState> state;
  rt::Sender<HubEvent> events;
  PrintTaskEnv env;
};

// "[CODE] message" of a failed print.
std::string job_error_text(const print::PrintError& error);

// The diagnostic event of a failed local print job: step "print_local", the error's code, the
// prefix and the error's text as message, the printer and the job.
diag::DiagEvent print_failure_diag_event(std::string_view message_prefix,
                                         const print::PrintError& error,
                                         const base::PrinterEntry& printer,
                                         std::string_view job_id);

// Prints within the label limit, then counts the outcome, queues a diagnostic event on
// failure, logs, and sends "print.job_completed" last.
boost::asio::awaitable<void> run_print_label_job(LabelJob job);

// Starts the job detached on the runtime behind `ex` (not on a strand of the caller).
void start_print_label_job(const boost::asio::any_io_executor& ex, LabelJob job);

struct ProbedPrinter {
  base::PrinterEntry printer;
  print::PrinterState state = print::PrinterState::Unknown;
};

// The printer's state within the probe limit; unknown when the limit passes first. None when
// the query itself failed.
boost::asio::awaitable<std::optional<ProbedPrinter>> probe_printer_status(
    base::PrinterEntry printer, PrintTaskEnv env);

// Probes all printers at once, each as a task of its own; the results in list order, those of
// failed probes left out.
boost::asio::awaitable<std::vector<ProbedPrinter>> probe_printers(
    std::vector<base::PrinterEntry> printers, PrintTaskEnv env);

}  // namespace hub::ws
