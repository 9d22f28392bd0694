// The end of a cloud print job: its write-back, its diagnostic event and its counts.
#include <fmt/format.h>

#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/cloud/print_job.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/platform/http.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> write_back_print_job(CloudClient client, std::string job_id,
                                           std::string status, std::optional<std::string> error,
                                           std::string columns) {
  // Only the keys put in this body are changed by the PATCH. Without an error text the key is left
  // out, not sent as null, so the row's error column stays as it was.
  std::optional<json> body = json::object();
  (*body)["status"] = std::move(status);
  if (error) (*body)["error"] = std::move(*error);
  // There is no status condition here, so the caller must already have won the claim.
  std::string query = "?id=eq.";
  query += platform::http::encode_query_value(job_id);
  if (!columns.empty()) {
    query += "&select=";
    query += columns;
  }
  std::string table(kPrintJobsTable);
  auto written = co_await rest_request(client, platform::http::Method::Patch, std::move(table),
                                       std::move(query), std::move(body));
  if (!written) {
    log::get("cloud").error(fmt::runtime(kWriteBackFailedLog), log::log_excerpt(job_id),
                            log::log_excerpt(written.error(), kLogTextBytes));
  }
}

asio::awaitable<void> report_print_diag_event(base::DiagSink& diag, std::string cloud_device_id,
                                              std::string job_id, std::string code,
                                              std::string message,
                                              std::optional<base::PrinterEntry> printer) {
  // The count and the event share this key: the printer's own device id when it was found,
  // otherwise the cloud id from the row, which may be empty.
  const std::string device_key = printer ? printer->device_id : cloud_device_id;
  // The two numbers are successes and failures to add; count_print_success passes them as 1 and 0.
  co_await diag.count_daily_outcome(device_key, 0, 1);
  base::DiagEvent event = base::diag_event_error(kPrintDiagStep, code, message);
  event.job_id = std::move(job_id);
  // With a printer, the event's printer details come from the helper, which takes the event over
  // and returns it. Without one, the device id is set by hand so that the event still names a
  // device.
  if (printer) {
    event = base::diag_event_with_printer(std::move(event), *printer);
  } else {
    event.device_id = device_key;
  }
  co_await diag.enqueue(std::move(event));
}

asio::awaitable<void> count_print_success(base::DiagSink& diag, const base::PrinterEntry& printer) {
  co_await diag.count_daily_outcome(printer.device_id, 1, 0);
}

}  // namespace hub::cloud
