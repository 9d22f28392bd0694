#pragma once
// Cloud print jobs: a `print_jobs` row addressed to one of the hub's printers is claimed by a
// conditional update, printed as a ZPL label or a PDF document within its limit, and written
// back "done" or "failed". Nothing here fails its caller; outcomes go to the row, the log, the
// diagnostics and the daily counters.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/base/config_store.hpp"
#include "core/base/diag_event.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/cloud/device_mapping.hpp"
#include "core/print/print_error.hpp"
#include "core/print/print_tasks.hpp"

namespace hub::cloud {

// One row as the hub reads it; every field but `id` falls back to its default when missing,
// null or of another type.
struct PrintJobRow {
  std::string id;
  std::string device_id;
  std::string job_kind = "label";
  std::optional<std::string> zpl_content;       // an empty text counts as absent
  std::optional<std::string> document_content;  // standard base64; empty counts as absent
  std::uint32_t copies = 1;                     // a non-negative integer below 2^32
  std::optional<double> paper_w_in;
  std::optional<double> paper_h_in;
  friend bool operator==(const PrintJobRow&, const PrintJobRow&) = default;
};

// None when `id` is not a non-empty text.
std::optional<PrintJobRow> read_print_job_row(const nlohmann::json& row);

// The label's paper requirement: both sizes present and above 0, as 32-bit floats.
std::optional<base::PaperSize> required_label_paper(const PrintJobRow& row);

// Strict standard base64 with "=" padding; the message of the first fault otherwise (length,
// then group by group: padding before alphabet).
std::expected<std::string, std::string> decode_document_base64(std::string_view text);

// The label printer: print::print_zpl in the running hub.
using LabelPrintFn =
    std::function<boost::asio::awaitable<std::expected<print::PrintOutcome, print::PrintError>>(
        base::PrinterEntry, std::string, std::uint32_t, std::optional<base::PaperSize>,
        print::PrintEnv, std::stop_token)>;

// What a job runs on. The limits are the print environment's label (30 s) and document
// (120 s) limits, timed on its clock, which also times the late deletion of a document.
struct PrintJobEnv {
  base::ConfigStore& config;
  base::DiagSink& diag;
  print::PrintTaskEnv print;
  LabelPrintFn print_label = {};  // empty: print::print_zpl
};

// Claims, prints and writes back one row; returns when the write-back has finished, or at once
// when the row is ignored or not claimed.
[[nodiscard]] boost::asio::awaitable<void> execute_print_job(const PrintJobEnv& env,
                                                             CloudClient client,
                                                             DeviceMapping mapping,
                                                             nlohmann::json row);

// Fetches the queued rows of the mapping's devices, oldest first, a page at a time, and
// executes them one after another; a document job's document is fetched just before it runs.
[[nodiscard]] boost::asio::awaitable<void> pull_queued_print_jobs(const PrintJobEnv& env,
                                                                  CloudClient client,
                                                                  DeviceMapping mapping);

// What runs each pulled row: execute_print_job, or the job channel's guarded form of it.
using PrintJobRunner =
    std::function<boost::asio::awaitable<void>(CloudClient, DeviceMapping, nlohmann::json)>;

// The same pull, each row handed to `run`.
[[nodiscard]] boost::asio::awaitable<void> pull_queued_print_jobs(CloudClient client,
                                                                  DeviceMapping mapping,
                                                                  PrintJobRunner run);

// Where the next page of the pull resumes: after the row of this creation time and id.
struct PullCursor {
  std::string created_at;
  std::string id;
};

// A page query of the pull, with the full or the older column set; the first page has no
// cursor.
std::string pull_query(std::string_view organization_id, const DeviceMapping& mapping,
                       std::string_view columns, const std::optional<PullCursor>& after);

// Claims the row and writes it back "failed" with `text`, logged as the job's failure: for a
// job that cannot run at all. Nothing more when the claim fails or is refused (logged).
[[nodiscard]] boost::asio::awaitable<void> fail_unrunnable_print_job(CloudClient client,
                                                                     std::string job_id,
                                                                     std::string text);

// PATCH of the row's status (and error text) by id alone; a failure is only logged. `columns`,
// when given, limits the reply to them.
[[nodiscard]] boost::asio::awaitable<void> write_back_print_job(CloudClient client,
                                                                std::string job_id,
                                                                std::string status,
                                                                std::optional<std::string> error,
                                                                std::string columns = {});

// Counts one failure and queues the job's diagnostic event, under the printer when there is
// one, else under the row's cloud device id.
[[nodiscard]] boost::asio::awaitable<void> report_print_diag_event(
    base::DiagSink& diag, std::string cloud_device_id, std::string job_id, std::string code,
    std::string message, std::optional<base::PrinterEntry> printer);

// Counts one success under the printer's device id.
[[nodiscard]] boost::asio::awaitable<void> count_print_success(base::DiagSink& diag,
                                                               const base::PrinterEntry& printer);

}  // namespace hub::cloud
