#include "core/print/print_tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <expected>
#include <stop_token>
#include <utility>

#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/print/doc_temp.hpp"
#include "core/print/document.hpp"
#include "core/print/label.hpp"
#include "core/print/print_events.hpp"
#include "core/print/print_markers.hpp"
#include "core/print/print_texts.hpp"
#include "core/print/printer_status.hpp"
#include "core/print/within_deadline.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::print {
namespace {

std::int64_t seconds_of(rt::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

namespace asio = boost::asio;

// Under "ws", where these lines have always been: level filters name the target.
spdlog::logger& lg() { return hub::log::get("ws"); }

constexpr std::string_view kPrintLocalStep = "print_local";
constexpr std::string_view kLabelDiagPrefix = "本地打印失败: ";
constexpr std::string_view kDocumentDiagPrefix = "本地文档打印失败: ";

// The closing steps of a failed job of either kind: tally, diagnostic event, log, event last.
asio::awaitable<void> report_failure(const base::PrinterEntry& printer, std::string_view job_id,
                                     JobReporting report, const PrintError& error,
                                     std::string_view diag_prefix, std::string_view log_format) {
  co_await report.diag.count_daily_outcome(printer.device_id, 0, 1);
  co_await report.diag.enqueue(print_failure_diag_event(diag_prefix, error, printer, job_id));
  lg().error(fmt::runtime(log_format), job_id, log::log_excerpt(printer.name),
             log::log_excerpt(print_error_debug(error)));
  report.events.publish(job_completed_event(
      {std::string(job_id), false, job_error_text(error), std::nullopt, std::nullopt}));
}

asio::awaitable<void> report_label_success(const LabelJob& job, JobReporting report,
                                           PrintOutcome outcome) {
  co_await report.diag.count_daily_outcome(job.printer.device_id, 1, 0);
  const bool spooled = outcome == PrintOutcome::Spooled;
  lg().info(fmt::runtime(spooled ? kLabelJobSpooledLog : kLabelJobPrintedLog), job.job_id,
            log::log_excerpt(job.printer.name));
  std::optional<std::string> paper;
  if (job.printer.paper) paper = base::paper_size_label(*job.printer.paper);
  report.events.publish(job_completed_event(
      {job.job_id, true, std::nullopt, std::string(print_outcome_text(outcome)), paper}));
}

asio::awaitable<void> keep_probe(base::PrinterEntry printer, PrintTaskEnv env,
                                 std::shared_ptr<std::optional<ProbedPrinter>> out) {
  *out = co_await probe_printer_status(std::move(printer), env);
}

}  // namespace

PrintEnv transport_env(const PrintTaskEnv& env) {
  return PrintEnv(env.blocking_pool, env.usb, *env.transport_clock, env.limits);
}

DocumentEnv document_env(const PrintTaskEnv& env) {
  return {transport_env(env), env.queues, env.engine_folder, nullptr};
}

DiscoveryEnv discovery_env(const PrintTaskEnv& env) {
  DiscoveryEnv d(env.blocking_pool, env.usb);
  d.mdns_target = env.mdns_target;
  d.browse_window = env.mdns_window;
  d.clock = env.transport_clock;
  return d;
}

asio::awaitable<void> run_printer_discovery_job(DiscoveryEnv env, ws::EventBus& events) {
  PrintersDiscovered found;
  found.printers = co_await discover_printers(std::move(env));
  events.publish(printers_discovered_event(found));
}

std::string job_error_text(const PrintError& error) {
  return fmt::format("[{}] {}", error.code(), print_error_message(error));
}

base::DiagEvent print_failure_diag_event(std::string_view message_prefix, const PrintError& error,
                                         const base::PrinterEntry& printer,
                                         std::string_view job_id) {
  base::DiagEvent event = base::diag_event_with_printer(
      base::diag_event_error(kPrintLocalStep, error.code(),
                             std::string(message_prefix) + print_error_message(error)),
      printer);
  event.job_id = std::string(job_id);
  return event;
}

asio::awaitable<void> run_print_label_job(LabelJob job, PrintTaskEnv env, JobReporting report) {
  // Named values: GCC 12 mishandles lambdas and temporaries inside co_await.
  auto make_op = [&](std::stop_token stop) {
    return print_zpl(job.printer, job.zpl, job.copies, job.required_paper, transport_env(env),
                     std::move(stop));
  };
  auto bounded = within_deadline<std::expected<PrintOutcome, PrintError>>(std::move(make_op),
                                                                          env.label_job_limit, env);
  auto printed = co_await std::move(bounded);
  if (printed && *printed) {
    const PrintOutcome outcome = **printed;
    co_await report_label_success(job, report, outcome);
    co_return;
  }
  // A named value: GCC 12 mishandles temporaries of a conditional inside co_await.
  PrintError error = PrintError::timeout();
  if (printed) {
    error = printed->error();
  } else if (!printed.error().timed_out) {
    error = PrintError::io(fmt::format(fmt::runtime(kLabelTaskFailed), printed.error().failure));
  }
  co_await report_failure(job.printer, job.job_id, report, error, kLabelDiagPrefix,
                          kLabelJobFailedLog);
}

void start_print_label_job(const asio::any_io_executor& ex, LabelJob job, PrintTaskEnv env,
                           JobReporting report) {
  // Deferred on this thread, not posted to another one: the request's reply goes out first, so
  // the page can send its next label while this one prints, and the job then starts here,
  // without waking a second io thread for it (a spawn would run it inline up to its first
  // wait, ahead of the reply).
  const asio::any_io_executor runtime = rt::runtime_executor(ex);
  asio::defer(runtime, [runtime, job = std::move(job), env, report]() mutable {
    (void)rt::spawn(runtime, run_print_label_job(std::move(job), env, report));
  });
}

asio::awaitable<void> run_print_document_job(DocumentJob job, PrintTaskEnv env,
                                             JobReporting report) {
  const DocPrintOptions options =
      document_job_new(job.options.copies, job.options.paper, job.options.duplex);
  // Named values: GCC 12 mishandles lambdas and temporaries inside co_await.
  auto progress = std::make_shared<DocProgress>(*env.clock);
  DocumentEnv doc_env = document_env(env);
  doc_env.progress = progress;
  auto make_op = [&](std::stop_token stop) {
    return print_document(job.printer, job.pdf_path, options, doc_env, std::move(stop));
  };
  auto bounded = within_progress_deadline<std::expected<void, PrintError>>(
      std::move(make_op), env.document_job_limit, env, progress);
  auto printed = co_await std::move(bounded);
  if (printed || !printed.error().timed_out) {
    remove_temp_document(job.pdf_path);
  } else {
    // The queue may still be reading it until its next page.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    (void)remove_temp_document_later(ex, job.pdf_path, *env.clock, env.late_document_delete);
  }
  if (printed && *printed) {
    co_await report.diag.count_daily_outcome(job.printer.device_id, 1, 0);
    lg().info(fmt::runtime(kDocumentJobPrintedLog), job.job_id, log::log_excerpt(job.printer.name));
    report.events.publish(
        job_completed_event({job.job_id, true, std::nullopt, std::nullopt, std::nullopt}));
    co_return;
  }
  PrintError error = PrintError::doc_failed(std::string(kDocJobTimedOut));
  if (!printed && printed.error().timed_out && !printed.error().stalled_at_printer) {
    error = PrintError::doc_failed(
        fmt::format(fmt::runtime(kDocHubTooSlow), seconds_of(env.document_job_limit)));
  } else if (printed) {
    error = printed->error();
  } else if (!printed.error().timed_out) {
    error =
        PrintError::doc_failed(fmt::format(fmt::runtime(kDocTaskFailed), printed.error().failure));
  }
  co_await report_failure(job.printer, job.job_id, report, error, kDocumentDiagPrefix,
                          kDocumentJobFailedLog);
}

void start_print_document_job(const asio::any_io_executor& ex, DocumentJob job, PrintTaskEnv env,
                              JobReporting report) {
  (void)rt::spawn(rt::runtime_executor(ex), run_print_document_job(std::move(job), env, report));
}

asio::awaitable<std::optional<ProbedPrinter>> probe_printer_status(base::PrinterEntry printer,
                                                                   PrintTaskEnv env) {
  // Named values: GCC 12 mishandles lambdas and temporaries inside co_await.
  auto make_op = [&](std::stop_token stop) {
    return query_printer_status(printer, transport_env(env), std::move(stop));
  };
  auto bounded = within_deadline<PrinterState>(std::move(make_op), env.status_probe_limit, env);
  auto state = co_await std::move(bounded);
  if (state) co_return ProbedPrinter{std::move(printer), *state};
  if (state.error().timed_out) co_return ProbedPrinter{std::move(printer), PrinterState::Unknown};
  co_return std::nullopt;
}

asio::awaitable<std::vector<ProbedPrinter>> probe_printers(std::vector<base::PrinterEntry> printers,
                                                           PrintTaskEnv env) {
  const asio::any_io_executor ex = rt::runtime_executor(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<std::optional<ProbedPrinter>>> results;
  std::vector<rt::Task> probes;
  results.reserve(printers.size());
  probes.reserve(printers.size());
  for (base::PrinterEntry& printer : printers) {
    auto out = std::make_shared<std::optional<ProbedPrinter>>();
    probes.push_back(rt::spawn(ex, keep_probe(std::move(printer), env, out)));
    results.push_back(std::move(out));
  }
  std::vector<ProbedPrinter> probed;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    (void)co_await probes[i].join();
    if (*results[i]) probed.push_back(std::move(**results[i]));
  }
  co_return probed;
}

}  // namespace hub::print
