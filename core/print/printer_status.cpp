#include "core/print/printer_status.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/base/log.hpp"
#include "core/print/net_transport.hpp"
#include "core/print/usb_async.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using StepKind = UsbStepError::Kind;

// The state read, or on failure the state that failure stands for: offline for a printer that
// is not attached, unknown for any other.
using Exchanged = std::expected<PrinterState, PrinterState>;

// The exchange itself; the link is released when this returns.
asio::awaitable<Exchanged> usb_exchange(base::PrinterEntry printer, const std::string& tag,
                                        PrintEnv env, std::stop_token stop) {
  auto& pool = *env.blocking_pool;
  auto opened = co_await open_usb_printer(std::move(printer), env.usb, pool);
  if (!opened) {
    co_return std::unexpected(opened.error().kind() == PrintErrorKind::Offline
                                  ? PrinterState::Offline
                                  : PrinterState::Unknown);
  }
  std::shared_ptr<UsbPrinterLink> link = std::move(*opened);
  const auto in = link->in_endpoint();
  if (!in) co_return std::unexpected(PrinterState::Unknown);
  log::diag_logf("{} usb status 写 ~HS: OUT=0x{:02X} IN=0x{:02X}", tag, link->out_endpoint(), *in);
  static const auto query = std::make_shared<const std::string>(kHostStatusQuery);
  if (auto w = co_await usb_bulk_out(link, query, env.limits.status_usb_write, stop, pool); !w) {
    co_return std::unexpected(PrinterState::Unknown);
  }
  log::diag_logf("{} usb status ~HS 已写，开始读响应", tag);
  auto reply = co_await usb_bulk_in(std::move(link), kHostStatusReplyMax,
                                    env.limits.status_usb_read, stop, pool);
  if (!reply) {
    if (reply.error().kind == StepKind::TimedOut) {
      log::diag_logf("{} usb status 读响应超时（{}s），按 Unknown 处理", tag,
                     limit_seconds(env.limits.status_usb_read));
      co_return PrinterState::Unknown;
    }
    co_return std::unexpected(PrinterState::Unknown);
  }
  const PrinterState state = parse_host_status(*reply);
  log::diag_logf("{} usb status 读到 {} 字节，解析结果={}", tag, reply->size(),
                 printer_state_text(state));
  co_return state;
}

asio::awaitable<PrinterState> query_usb_status(base::PrinterEntry printer, PrintEnv env,
                                               std::stop_token stop) {
  const std::string tag = printer_log_tag(printer);
  log::diag_logf("{} usb status 查询开始（~HS）", tag);
  const rt::CallStop call(std::move(stop));
  const auto result = co_await usb_exchange(std::move(printer), tag, env, call.token());
  if (result) {
    log::diag_logf("{} usb status 查询结束: {}", tag, printer_state_text(*result));
    co_return *result;
  }
  log::diag_logf("{} usb status 查询结束: <错误>", tag);
  co_return result.error();
}

}  // namespace

asio::awaitable<PrinterState> query_printer_status(base::PrinterEntry printer, PrintEnv env,
                                                   std::stop_token stop) {
  if (printer.connection == "usb") {
    co_return co_await query_usb_status(std::move(printer), env, std::move(stop));
  }
  if (printer.connection == "network") {
    co_return co_await query_tcp_status(std::move(printer), env, std::move(stop));
  }
  co_return PrinterState::Unknown;
}

}  // namespace hub::print
