#include "core/print/usb_async.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/print/print_texts.hpp"
#include "core/rt/blocking.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using LinkError = UsbPrinterLink::TransferError;

std::string current_failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

UsbStepError step_error(const LinkError& e) {
  switch (e.kind) {
    case LinkError::Kind::TimedOut:
      return {UsbStepError::Kind::TimedOut, e.text};
    case LinkError::Kind::Stopped:
      return {UsbStepError::Kind::Stopped, e.text};
    case LinkError::Kind::Failed:
      break;
  }
  return {UsbStepError::Kind::Failed, e.text};
}

auto open_job(base::PrinterEntry printer) {
  return [printer =
              std::move(printer)]() -> std::expected<std::shared_ptr<UsbPrinterLink>, PrintError> {
    auto link = find_usb_printer(printer);
    if (!link) return std::unexpected(std::move(link.error()));
    return std::make_shared<UsbPrinterLink>(std::move(*link));
  };
}

auto bulk_out_job(std::shared_ptr<UsbPrinterLink> link, std::shared_ptr<const std::string> data,
                  std::chrono::milliseconds limit, std::stop_token stop) {
  return [link = std::move(link), data = std::move(data), limit, stop = std::move(stop)] {
    return link->bulk_out(*data, limit, stop);
  };
}

auto bulk_in_job(std::shared_ptr<UsbPrinterLink> link, std::size_t length,
                 std::chrono::milliseconds limit, std::stop_token stop) {
  return [link = std::move(link), length, limit, stop = std::move(stop)] {
    return link->bulk_in(length, limit, stop);
  };
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<UsbPrinterLink>, PrintError>> open_usb_printer(
    base::PrinterEntry printer, asio::thread_pool& pool) {
  // Built outside the coroutine's own expressions: g++ 12 relocates lambda temporaries of a
  // co_await expression bitwise, which breaks their short strings.
  auto job = open_job(std::move(printer));
  std::string failure;
  try {
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (...) {
    failure = current_failure_text();
  }
  co_return std::unexpected(PrintError::io(fmt::format(fmt::runtime(kUsbTaskFailed), failure)));
}

asio::awaitable<std::expected<void, UsbStepError>> usb_bulk_out(
    std::shared_ptr<UsbPrinterLink> link, std::shared_ptr<const std::string> data,
    std::chrono::milliseconds limit, std::stop_token stop, asio::thread_pool& pool) {
  auto job = bulk_out_job(std::move(link), std::move(data), limit, std::move(stop));
  std::string failure;
  try {
    auto r = co_await rt::spawn_blocking(pool, std::move(job));
    if (!r) co_return std::unexpected(step_error(r.error()));
    co_return std::expected<void, UsbStepError>{};
  } catch (...) {
    failure = current_failure_text();
  }
  co_return std::unexpected(UsbStepError{UsbStepError::Kind::TaskFailed, std::move(failure)});
}

asio::awaitable<std::expected<std::string, UsbStepError>> usb_bulk_in(
    std::shared_ptr<UsbPrinterLink> link, std::size_t length, std::chrono::milliseconds limit,
    std::stop_token stop, asio::thread_pool& pool) {
  auto job = bulk_in_job(std::move(link), length, limit, std::move(stop));
  std::string failure;
  try {
    auto r = co_await rt::spawn_blocking(pool, std::move(job));
    if (!r) co_return std::unexpected(step_error(r.error()));
    co_return std::move(*r);
  } catch (...) {
    failure = current_failure_text();
  }
  co_return std::unexpected(UsbStepError{UsbStepError::Kind::TaskFailed, std::move(failure)});
}

}  // namespace hub::print
