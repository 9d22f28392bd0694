#include "core/print/label.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/base/config_edit.hpp"
#include "core/base/log.hpp"
#include "core/print/net_transport.hpp"
#include "core/print/print_texts.hpp"
#include "core/print/usb_async.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using StepKind = UsbStepError::Kind;
using Outcome = std::expected<PrintOutcome, PrintError>;

asio::awaitable<Outcome> print_usb(base::PrinterEntry printer, std::string data,
                                   std::uint32_t copies, PrintEnv env, std::stop_token stop) {
  const std::string tag = printer_log_tag(printer);
  auto& pool = *env.blocking_pool;
  auto& clock = *env.clock;
  const auto label = std::make_shared<const std::string>(std::move(data));
  log::diag_logf("{} usb print 开始: {} 字节，{} 份；open/claim 在阻塞线程池执行", tag,
                 label->size(), copies);
  const rt::CallStop call(std::move(stop));
  auto opened = co_await open_usb_printer(std::move(printer), env.usb, pool);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<UsbPrinterLink> link = std::move(*opened);
  const std::uint8_t out = link->out_endpoint();
  log::diag_logf("{} usb open/claim 完成，OUT 端点=0x{:02X}，开始写入", tag, out);
  for (std::uint32_t i = 1; i <= copies; ++i) {
    if (call.token().stop_requested()) co_return std::unexpected(PrintError::timeout());
    log::diag_logf("{} usb 写开始: 第 {}/{} 份，{} 字节，端点=0x{:02X}", tag, i, copies,
                   label->size(), out);
    const auto start = clock.now();
    const auto r =
        co_await usb_bulk_out(link, label, env.limits.usb_copy_write, call.token(), pool);
    const long long ms = elapsed_ms(clock, start);
    if (r) {
      log::diag_logf("{} usb 写返回 Ok: 第 {}/{} 份，用时 {}ms", tag, i, copies, ms);
      continue;
    }
    switch (r.error().kind) {
      case StepKind::Failed:
        log::diag_logf("{} usb 写返回 Err: 第 {}/{} 份，用时 {}ms: {}", tag, i, copies, ms,
                       r.error().text);
        break;
      case StepKind::TimedOut:
        log::diag_logf("{} usb 写超时触发: 第 {}/{} 份，{}s 无响应（USB_WRITE_TIMEOUT）", tag, i,
                       copies, limit_seconds(env.limits.usb_copy_write));
        break;
      case StepKind::TaskFailed:
      case StepKind::Stopped:  // the caller gave up: its own deadline reports the failure
        break;
    }
    co_return std::unexpected(usb_step_print_error(r.error(), kUsbSendFailed));
  }
  log::diag_logf("{} usb print 完成: {} 份全部写完", tag, copies);
  co_return PrintOutcome::Printed;
}

}  // namespace

std::uint32_t clamp_label_copies(std::uint32_t copies) {
  return std::clamp<std::uint32_t>(copies, 1, kMaxLabelCopies);
}

bool label_fits_paper(const base::PaperSize& loaded, const base::PaperSize& required) {
  // Stored as floats, so the sums round to 32 bits before the comparison.
  const float max_w = loaded.w_in + kPaperFitToleranceIn;
  const float max_h = loaded.h_in + kPaperFitToleranceIn;
  return required.w_in <= max_w && required.h_in <= max_h;
}

asio::awaitable<Outcome> print_zpl(base::PrinterEntry printer, std::string data,
                                   std::uint32_t copies,
                                   std::optional<base::PaperSize> required_paper, PrintEnv env,
                                   std::stop_token stop) {
  copies = clamp_label_copies(copies);
  log::diag_logf("{} print_zpl 入口: connection={} kind={} address={} bytes={} copies={}",
                 printer_log_tag(printer), printer.connection, printer.kind, printer.address,
                 data.size(), copies);
  if (printer.kind == "document") {
    co_return std::unexpected(
        PrintError::bad_address(fmt::format(fmt::runtime(kDocPrinterNoZpl), printer.name)));
  }
  if (printer.paper && required_paper && !label_fits_paper(*printer.paper, *required_paper)) {
    co_return std::unexpected(PrintError::paper_too_small(fmt::format(
        fmt::runtime(kPaperTooSmall), printer.name, base::paper_size_label(*printer.paper),
        base::paper_size_label(*required_paper))));
  }
  if (printer.connection == "usb") {
    co_return co_await print_usb(std::move(printer), std::move(data), copies, env, std::move(stop));
  }
  if (printer.connection == "network") {
    co_return co_await send_raw_tcp(std::move(printer), std::move(data), copies, env,
                                    std::move(stop));
  }
  if (printer.connection == "spooler") {
    co_return std::unexpected(PrintError::bad_address(std::string(kQueueNoZpl)));
  }
  co_return std::unexpected(
      PrintError::bad_address(fmt::format(fmt::runtime(kUnknownConnection), printer.connection)));
}

}  // namespace hub::print
