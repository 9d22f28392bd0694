/*
 * Takes one `print_jobs` row from raw JSON to its write-back: the row is parsed, claimed by a
 * conditional PATCH, matched to a local printer, printed as a label or a document, and then closed
 * as done or failed. execute_print_job keeps that order, and the claim must come before the print,
 * since it is what stops two executions from printing the same row. Each print path returns no
 * Failure on success; otherwise the Failure carries the text for the row, the log pattern and,
 * when diagnostics should count it, a code.
 */
#include "core/cloud/print_job.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/platform/http.hpp"
#include "core/print/doc_options.hpp"
#include "core/print/doc_temp.hpp"
#include "core/print/document.hpp"
#include "core/print/label.hpp"
#include "core/print/print_texts.hpp"
#include "core/print/within_deadline.hpp"
#include "core/rt/blocking.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using print::PrintError;
using print::PrintOutcome;

spdlog::logger& lg() { return log::get("cloud"); }

std::optional<std::string> text_field(const json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_empty_text(const json& row, const char* key) {
  auto text = text_field(row, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Integers count as well as fractions, so 4 reads as 4.0, while the text "4" gives none.
std::optional<double> number_field(const json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A count that does not fit 32 bits is as invalid as a negative one: wrapping 2^32 would print
// nothing.
std::uint32_t copies_field(const json& row) {
  const auto it = row.find("copies");
  if (it == row.end()) return 1;
  constexpr std::uint64_t kMax = UINT32_MAX;
  // nlohmann::json stores a parsed non-negative integer as unsigned, so ordinary counts end here:
  // 4294967295 is kept and 4294967296 becomes 1. Zero passes through as 0. The signed branch below
  // is for negative numbers and values built in code from signed types.
  if (it->is_number_unsigned()) {
    const std::uint64_t n = it->get<std::uint64_t>();
    return n > kMax ? 1 : static_cast<std::uint32_t>(n);
  }
  if (it->is_number_integer()) {
    const std::int64_t n = it->get<std::int64_t>();
    return n < 0 || static_cast<std::uint64_t>(n) > kMax ? 1 : static_cast<std::uint32_t>(n);
  }
  // A fraction such as 2.0, a text or null counts as one copy.
  return 1;
}

// 0..63 for an alphabet character, -1 otherwise.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// How a claimed job failed.
struct Failure {
  std::optional<std::string> code;  // none: no event and no count
  std::string text;                 // written back and logged
  std::string_view log_format;      // job id, text
};

// What a claimed job came to: the printer when it was found, and the failure if any.
struct Finished {
  std::optional<base::PrinterEntry> printer;
  std::optional<Failure> failure;
};

Failure coded(std::string_view code, std::string text, std::string_view log_format) {
  return {std::string(code), std::move(text), log_format};
}
// Without a code the row is still written back as failed and the text logged, but
// execute_print_job skips the diagnostic event and the failure count.
Failure uncoded(std::string text) { return {std::nullopt, std::move(text), kJobFailedLog}; }
Failure print_failure(const PrintError& error, std::string_view log_format) {
  return coded(error.code(), print::job_error_text(error), log_format);
}

// Goes from the cloud device id to the mapping entry, then from the entry's printer name to the
// live configuration. A printer renamed or removed since the mapping was built therefore gives
// none, and of two printers with one name the first wins.
asio::awaitable<std::optional<base::PrinterEntry>> find_printer(base::ConfigStore& config,
                                                                const DeviceMapping& mapping,
                                                                const std::string& device_id) {
  const DeviceMappingEntry* entry = find_mapping_entry(mapping, device_id);
  if (entry == nullptr) co_return std::nullopt;
  std::optional<base::PrinterEntry> copy;
  {
    // The guard lives only in this block and the entry is copied out, so the configuration is not
    // held for reading during a print that may last minutes.
    auto guard = co_await config.read();
    for (const base::PrinterEntry& p : guard->printers) {
      if (p.name == entry->printer_name) {
        copy = p;
        break;
      }
    }
  }
  co_return copy;
}

asio::awaitable<std::optional<Failure>> print_label_job(const PrintJobEnv& env,
                                                        const PrintJobRow& job,
                                                        const base::PrinterEntry& printer) {
  // Content is checked before the printer kind here, so a label row without ZPL on a document
  // printer is reported as missing content. The document path checks the kind first.
  if (!job.zpl_content)
    co_return coded(kJobContentMissingCode, std::string(kZplMissingText), kJobFailedLog);
  if (printer.kind == kDocumentPrinterKind) {
    co_return coded(kKindMismatchCode,
                    fmt::format(fmt::runtime(kLabelOnDocumentPrinterText), printer.name),
                    kJobFailedLog);
  }
  lg().info(fmt::runtime(kLabelSendLog), log::log_excerpt(job.id), log::log_excerpt(printer.name),
            job.copies);
  const std::optional<base::PaperSize> paper = required_label_paper(job);
  const LabelPrintFn print_fn = env.print_label ? env.print_label : LabelPrintFn(print::print_zpl);
  const print::PrintEnv transport = print::transport_env(env.print);
  auto make_op = [&](std::stop_token stop) {
    return print_fn(printer, *job.zpl_content, job.copies, paper, transport, std::move(stop));
  };
  auto bounded = print::within_deadline<std::expected<PrintOutcome, PrintError>>(
      make_op, env.print.label_job_limit, env.print);
  auto printed = co_await std::move(bounded);
  // Two results are nested. The outer one tells whether the task ended by itself within the limit;
  // its error is either a timeout or the failure text of the task. The inner one is the print's
  // own result and may be read only once the outer one holds a value.
  if (!printed) {
    if (printed.error().timed_out) {
      co_return coded(kPrintTimeoutCode, std::string(kLabelTimeoutText), kLabelPrintFailedLog);
    }
    const PrintError error =
        PrintError::io(fmt::format(fmt::runtime(print::kLabelTaskFailed), printed.error().failure));
    co_return print_failure(error, kLabelPrintFailedLog);
  }
  if (!*printed) co_return print_failure(printed->error(), kLabelPrintFailedLog);
  // Spooled is not taken as printed: the row ends as failed with its own code and log pattern, so
  // that "done" stands for a stronger outcome than reaching the spooler.
  if (**printed == PrintOutcome::Spooled) {
    co_return coded(kPrintUnconfirmedCode, std::string(kUnconfirmedText), kLabelUnconfirmedLog);
  }
  lg().info(fmt::runtime(kLabelPrintedLog), log::log_excerpt(job.id));
  co_return std::nullopt;
}

asio::awaitable<std::optional<Failure>> print_document_job(const PrintJobEnv& env,
                                                           const PrintJobRow& job,
                                                           const base::PrinterEntry& printer) {
  if (printer.kind != kDocumentPrinterKind) {
    co_return coded(kKindMismatchCode,
                    fmt::format(fmt::runtime(kDocumentOnLabelPrinterText), printer.name),
                    kJobFailedLog);
  }
  if (!job.document_content) co_return uncoded(std::string(kDocumentMissingText));
  auto decoded = decode_document_base64(*job.document_content);
  if (!decoded) co_return uncoded(std::move(decoded.error()));
  // Tested on the decoded bytes at offset 0, before a temporary file exists, so this refusal
  // leaves nothing to clean up.
  if (!decoded->starts_with("%PDF")) co_return uncoded(std::string(kNotPdfText));
  lg().info(fmt::runtime(kDocumentSendLog), log::log_excerpt(job.id),
            log::log_excerpt(printer.name), job.copies, decoded->size());

  // Released once written: the print reads the file.
  auto bytes = std::make_shared<std::string>(std::move(*decoded));
  // The task shares the bytes through the pointer instead of copying a large document. It has to
  // be moved into spawn_blocking: with a copy, the capture left in this frame would keep the bytes
  // in memory until the job ends, despite the reset below.
  auto write = [bytes] { return print::write_temp_document(*bytes); };
  auto written = co_await rt::spawn_blocking(env.print.blocking_pool, std::move(write));
  bytes.reset();
  if (!written) co_return uncoded(std::string(kTempWriteFailedText) + written.error());
  const fs::path path = *written;

  print::DocPrintOptions options = print::default_doc_print_options();
  options.copies = job.copies;
  // One progress object is given both to the print, through doc_env, and to the deadline, so a
  // timeout can be told apart as a stall at the printer or not.
  auto progress = std::make_shared<print::DocProgress>(*env.print.clock);
  print::DocumentEnv doc_env = print::document_env(env.print);
  doc_env.progress = progress;
  auto make_op = [&](std::stop_token stop) {
    return print::print_document(printer, path, options, doc_env, std::move(stop));
  };
  auto bounded = print::within_progress_deadline<std::expected<void, PrintError>>(
      make_op, env.print.document_job_limit, env.print, progress);
  auto printed = co_await std::move(bounded);
  // A value here means only that the print ended, possibly with its own error, and a task failure
  // has ended too; in both cases the file can go at once. The order of the test matters, as
  // error() is valid only when there is no value.
  if (printed || !printed.error().timed_out) {
    print::remove_temp_document(path);
  } else {
    // An abandoned print may still be reading it.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    (void)print::remove_temp_document_later(ex, path, *env.print.clock,
                                            env.print.late_document_delete);
  }
  if (!printed) {
    // Both timeouts carry the same code and differ in the text. When the printer was not what
    // stalled, the text names the limit in whole seconds, so a limit of 120 s shows as 120.
    if (printed.error().timed_out && !printed.error().stalled_at_printer) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(env.print.document_job_limit).count();
      co_return coded(kPrintTimeoutCode, fmt::format(fmt::runtime(print::kDocHubTooSlow), seconds),
                      kDocumentPrintFailedLog);
    }
    if (printed.error().timed_out) {
      co_return coded(kPrintTimeoutCode, std::string(kDocumentTimeoutText),
                      kDocumentPrintFailedLog);
    }
    const PrintError error = PrintError::doc_failed(
        fmt::format(fmt::runtime(print::kDocTaskFailed), printed.error().failure));
    co_return print_failure(error, kDocumentPrintFailedLog);
  }
  if (!*printed) co_return print_failure(printed->error(), kDocumentPrintFailedLog);
  lg().info(fmt::runtime(kDocumentPrintedLog), log::log_excerpt(job.id));
  co_return std::nullopt;
}

asio::awaitable<Finished> run_claimed_job(const PrintJobEnv& env, const PrintJobRow& job,
                                          const DeviceMapping& mapping) {
  Finished done;
  done.printer = co_await find_printer(env.config, mapping, job.device_id);
  if (!done.printer) {
    done.failure = coded(kDeviceNotFoundCode, std::string(kDeviceNotFoundText), kJobFailedLog);
    co_return done;
  }
  // Only the document kind is singled out. Any other text, an unknown kind included, takes the
  // label path, where a row without ZPL fails as missing content.
  if (job.job_kind == kDocumentJobKind) {
    done.failure = co_await print_document_job(env, job, *done.printer);
  } else {
    done.failure = co_await print_label_job(env, job, *done.printer);
  }
  co_return done;
}

// True when this execution won the row. `columns`, when given, limits the reply to them.
asio::awaitable<bool> claim_print_job(const CloudClient& client, const std::string& id,
                                      std::string_view columns = {}) {
  std::string query = "?id=eq.";
  query += platform::http::encode_query_value(id);
  if (!columns.empty()) {
    query += "&select=";
    query += columns;
  }
  // This filter makes the PATCH a compare-and-set: it matches only while the row is still queued.
  // An execution that comes second changes nothing and gets an empty array, which is read below as
  // refused.
  query += "&status=eq.";
  query += kJobQueued;
  std::optional<json> body = json::object();
  (*body)["status"] = std::string(kJobPrinting);
  std::string table(kPrintJobsTable);
  auto claimed = co_await rest_request(client, platform::http::Method::Patch, std::move(table),
                                       std::move(query), std::move(body));
  // An error counts as not won, so nothing is printed without a confirmed claim.
  if (!claimed) {
    lg().error(fmt::runtime(kClaimFailedLog), log::log_excerpt(id),
               log::log_excerpt(claimed.error(), kLogTextBytes));
    co_return false;
  }
  if (!claimed->is_array() || claimed->empty()) {
    lg().warn(fmt::runtime(kClaimRefusedLog), log::log_excerpt(id));
    co_return false;
  }
  lg().info(fmt::runtime(kClaimedLog), log::log_excerpt(id));
  co_return true;
}

}  // namespace

// The id is the one field that can reject a row, because without it the row can be neither claimed
// nor written back. A missing device id becomes an empty text instead, leaving it to the printer
// lookup after the claim to fail the job visibly.
std::optional<PrintJobRow> read_print_job_row(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto id = non_empty_text(row, "id");
  if (!id) return std::nullopt;
  PrintJobRow job;
  job.id = std::move(*id);
  job.device_id = text_field(row, "device_id").value_or("");
  job.job_kind = text_field(row, "job_kind").value_or("label");
  job.zpl_content = non_empty_text(row, "zpl_content");
  job.document_content = non_empty_text(row, "document_content");
  job.copies = copies_field(row);
  job.paper_w_in = number_field(row, "paper_w_in");
  job.paper_h_in = number_field(row, "paper_h_in");
  return job;
}

std::optional<base::PaperSize> required_label_paper(const PrintJobRow& row) {
  if (!row.paper_w_in || !row.paper_h_in) return std::nullopt;
  // Written as a negated "greater than" so that NaN is refused too; "<= 0" would let it through. A
  // 4 by 6 label passes, 0 by 6 gives none.
  if (!(*row.paper_w_in > 0) || !(*row.paper_h_in > 0)) return std::nullopt;
  return base::manual_paper_size(static_cast<float>(*row.paper_w_in),
                                 static_cast<float>(*row.paper_h_in));
}

std::expected<std::string, std::string> decode_document_base64(std::string_view text) {
  // Nothing is skipped on input: line breaks count towards the length here and are refused by the
  // alphabet check later.
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string(kBase64LengthText));
  std::string out;
  // An upper bound: padding makes the result one or two bytes shorter.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const std::string_view group = text.substr(at, 4);
    const std::size_t first_pad = group.find('=');
    if (first_pad != std::string_view::npos) {
      const bool last = at + 4 == text.size();
      const bool tail_only = group.find_first_not_of('=', first_pad) == std::string_view::npos;
      // Padding is accepted only in the last group, from its third or fourth character on, with
      // nothing but "=" after it. "QQ==" has first_pad 2 and passes; "Q===" has 1 and fails;
      // "QQ=A" fails because data follows the padding.
      if (!last || first_pad < 2 || !tail_only) {
        return std::unexpected(std::string(kBase64PaddingText));
      }
    }
    const std::size_t data = first_pad == std::string_view::npos ? 4 : first_pad;
    // Padded positions stay 0, so the same shifts serve full and short groups.
    std::array<int, 4> v{0, 0, 0, 0};
    for (std::size_t i = 0; i < data; ++i) {
      v[i] = base64_value(group[i]);
      if (v[i] < 0) return std::unexpected(std::string(kBase64AlphabetText));
    }
    // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" gives 19, 22, 5 and 46, which
    // is 0x4D616E, or "Man". "QQ==" gives 16, 16, 0 and 0, which is 0x410000; with data at 2 only
    // the first byte, "A", is written.
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (data > 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (data > 3) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// The claim comes first because the write-back filters by id alone: without it, a job that another
// hub is printing could be overwritten as failed.
asio::awaitable<void> fail_unrunnable_print_job(CloudClient client, std::string job_id,
                                                std::string text) {
  // The replies name the id only: the row itself may be past the reply cap.
  if (!co_await claim_print_job(client, job_id, "id")) co_return;
  lg().error(fmt::runtime(kJobFailedLog), log::log_excerpt(job_id),
             log::log_excerpt(text, kLogTextBytes));
  std::string status(kJobFailed);
  co_await write_back_print_job(std::move(client), std::move(job_id), std::move(status),
                                std::move(text), "id");
}

// `env` is held by reference across every suspension, so it must outlive the returned awaitable.
// The other arguments are owned by the coroutine.
asio::awaitable<void> execute_print_job(const PrintJobEnv& env, CloudClient client,
                                        DeviceMapping mapping, json row) {
  const std::optional<PrintJobRow> job = read_print_job_row(row);
  if (!job) co_return;
  row = json();  // the document may be large: the row is not needed again
  // Once this succeeds the row is no longer queued, so a later pull, which asks for queued rows,
  // does not hand it out again, whatever happens to the print or the write-back.
  if (!co_await claim_print_job(client, job->id)) co_return;

  Finished done = co_await run_claimed_job(env, *job, mapping);
  if (!done.failure) {
    // Dereferencing the printer is valid because run_claimed_job sets a failure whenever none was
    // found.
    co_await count_print_success(env.diag, *done.printer);
    std::string status(kJobDone);
    co_await write_back_print_job(client, job->id, std::move(status), std::nullopt);
    co_return;
  }
  Failure& failure = *done.failure;
  // The pattern comes with the failure, so label, document and unconfirmed outcomes log
  // differently; any pattern put there must take the job id and then the text.
  lg().error(fmt::runtime(failure.log_format), log::log_excerpt(job->id),
             log::log_excerpt(failure.text, kLogTextBytes));
  if (failure.code) {
    co_await report_print_diag_event(env.diag, job->device_id, job->id, *failure.code, failure.text,
                                     done.printer);
  }
  std::string status(kJobFailed);
  std::optional<std::string> error = failure.text;
  // Reached by coded and uncoded failures alike, after the event, so the row is closed even when
  // diagnostics were skipped.
  co_await write_back_print_job(client, job->id, std::move(status), std::move(error));
}

}  // namespace hub::cloud
