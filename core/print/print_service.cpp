#include "core/print/print_service.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>

#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/base/tokens.hpp"
#include "core/platform/base64.hpp"
#include "core/print/doc_temp.hpp"
#include "core/print/print_markers.hpp"
#include "core/print/printer_kind.hpp"
#include "core/print/printer_status.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using Kind = RequestError::Kind;

// Under "ws", where these lines have always been: level filters name the target.
spdlog::logger& lg() { return hub::log::get("ws"); }

struct Connection {
  std::string_view prefix;
  std::string_view kind;
};
constexpr std::array<Connection, 3> kConnections = {{
    {"usb:", "usb"},
    {"net:", "network"},
    {"spooler:", "spooler"},
}};

const Connection* connection_of(std::string_view device_id) {
  const Connection* found = nullptr;
  for (const Connection& c : kConnections) {
    if (device_id.starts_with(c.prefix)) found = &c;
  }
  return found;
}

std::unexpected<RequestError> refused(Kind kind, std::string detail = {}) {
  return std::unexpected(RequestError{kind, std::move(detail)});
}

std::unexpected<RequestError> save_failed(std::string why) {
  return refused(Kind::SaveFailed, std::move(why));
}

}  // namespace

PrintService::PrintService(base::ConfigStore& config, ws::EventBus& events, base::DiagSink& diag,
                           PrintTaskEnv env)
    : config_(config), events_(events), diag_(diag), env_(std::move(env)) {
  if (!env_.usb) rt::programming_error("PrintService without a USB backend");
}

asio::awaitable<std::optional<base::PrinterEntry>> PrintService::configured_printer(
    std::string device_id) {
  auto cfg = co_await config_.read();
  const base::PrinterEntry* found = base::find_printer(*cfg, device_id);
  if (found == nullptr) co_return std::nullopt;
  co_return *found;
}

asio::awaitable<std::vector<ProbedPrinter>> PrintService::list_printers() {
  std::vector<base::PrinterEntry> printers;
  {
    auto cfg = co_await config_.read();
    printers = cfg->printers;
  }
  co_return co_await probe_printers(std::move(printers), env_);
}

asio::awaitable<std::expected<std::string, RequestError>> PrintService::print_label(
    LabelRequest request) {
  if (request.device_id.empty() || request.zpl.empty()) co_return refused(Kind::MissingInput);
  std::optional<base::PrinterEntry> printer = co_await configured_printer(request.device_id);
  if (!printer) co_return refused(Kind::PrinterNotFound);

  std::string job_id = base::new_uuid_v4();
  lg().info(fmt::runtime(kLabelJobReceivedLog), job_id, log::log_excerpt(printer->name),
            log::log_excerpt(request.device_id), request.copies, request.zpl.size());
  LabelJob job{
      .printer = std::move(*printer),
      .zpl = std::move(request.zpl),
      .required_paper = std::move(request.required_paper),
      .copies = request.copies,
      .job_id = job_id,
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  start_print_label_job(ex, std::move(job), env_, JobReporting{diag_, events_});
  co_return job_id;
}

asio::awaitable<std::expected<std::string, RequestError>> PrintService::print_document(
    DocumentRequest request) {
  if (request.device_id.empty() || request.data_base64.empty()) {
    co_return refused(Kind::MissingInput);
  }
  auto pdf = platform::base64_decode_strict(request.data_base64);
  if (!pdf) co_return refused(Kind::BadEncoding, std::move(pdf.error()));
  std::string().swap(request.data_base64);
  if (pdf->size() > kMaxDocumentBytes) co_return refused(Kind::DocumentTooLarge);
  if (!pdf->starts_with("%PDF-")) co_return refused(Kind::NotPdf);
  std::optional<base::PrinterEntry> printer = co_await configured_printer(request.device_id);
  if (!printer) co_return refused(Kind::PrinterNotFound);
  if (printer->kind != "document") co_return refused(Kind::KindMismatch, printer->name);

  const std::size_t bytes = pdf->size();
  // Released once written: the job reads the file, not the request.
  auto shared_pdf = std::make_shared<std::string>(std::move(*pdf));
  auto write = [shared_pdf] { return write_temp_document(*shared_pdf); };
  auto written = co_await rt::spawn_blocking(env_.blocking_pool, std::move(write));
  shared_pdf.reset();
  if (!written) co_return refused(Kind::TempFileFailed, std::move(written.error()));

  std::string job_id = base::new_uuid_v4();
  const DocPrintOptions& o = request.options;
  lg().info(fmt::runtime(kDocumentJobReceivedLog), log::log_excerpt(printer->name),
            log::log_excerpt(request.device_id), job_id, log::log_escaped(request.file_name), bytes,
            o.copies, o.paper, o.duplex);
  DocumentJob job{
      .printer = std::move(*printer),
      .pdf_path = std::move(*written),
      .options = std::move(request.options),
      .job_id = job_id,
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  start_print_document_job(ex, std::move(job), env_, JobReporting{diag_, events_});
  co_return job_id;
}

asio::awaitable<void> PrintService::start_discovery() {
  const asio::any_io_executor ex = rt::runtime_executor(co_await asio::this_coro::executor);
  (void)rt::spawn(ex, run_printer_discovery_job(discovery_env(env_), events_));
}

asio::awaitable<std::expected<PrinterState, RequestError>> PrintService::printer_status(
    std::string device_id) {
  std::optional<base::PrinterEntry> printer = co_await configured_printer(std::move(device_id));
  if (!printer) co_return refused(Kind::PrinterNotFound);
  co_return co_await query_printer_status(std::move(*printer), transport_env(env_));
}

asio::awaitable<std::expected<std::string, RequestError>> PrintService::set_default_printer(
    std::string device_id) {
  if (device_id.empty()) co_return refused(Kind::MissingInput);
  auto cfg = co_await config_.write();
  const base::PrinterEntry* found = base::find_printer(*cfg, device_id);
  if (found == nullptr) co_return refused(Kind::PrinterNotFound);
  // Label and document printers each keep a default of their own.
  std::string kind = found->kind;
  for (base::PrinterEntry& p : cfg->printers) {
    if (p.kind != kind) continue;
    bool& flag = kind == "document" ? p.is_default_document : p.is_default;
    flag = p.device_id == device_id;
  }
  auto saved = co_await config_.save(std::move(cfg));
  if (!saved) co_return save_failed(std::move(saved.error()));
  lg().info("已设本 Hub 默认打印机（{}）：{}", log::log_excerpt(kind), log::log_excerpt(device_id));
  co_return kind;
}

asio::awaitable<std::expected<void, RequestError>> PrintService::register_printer(
    PrinterRegistration registration) {
  const std::string& device_id = registration.device_id;
  if (device_id.empty() || registration.name.empty()) co_return refused(Kind::MissingInput);
  const Connection* connection = connection_of(device_id);
  if (connection == nullptr) co_return refused(Kind::BadDeviceId);
  std::string kind =
      registration.kind ? std::move(*registration.kind) : guess_printer_kind(registration.name);

  auto cfg = co_await config_.write();
  base::PrinterEntry entry;
  if (const base::PrinterEntry* existing = base::find_printer(*cfg, device_id)) {
    entry.paper = existing->paper;
    entry.is_default_document = existing->is_default_document;
  }
  entry.device_id = device_id;
  entry.name = std::move(registration.name);
  entry.connection = std::string(connection->kind);
  entry.address = device_id.substr(connection->prefix.size());
  entry.is_default = registration.is_default;
  entry.kind = std::move(kind);
  base::upsert_printer(*cfg, std::move(entry));

  auto saved = co_await config_.save(std::move(cfg));
  if (!saved) co_return save_failed(std::move(saved.error()));
  co_return std::expected<void, RequestError>{};
}

}  // namespace hub::print
