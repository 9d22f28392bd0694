/*
 * Moves blocking USB calls off the coroutine's thread and turns their outcome into values. Each
 * coroutine builds a job that owns its arguments, awaits it on the pool, and returns either the
 * job's own result or, if something was thrown, a TaskFailed error. Transfers keep their reason as
 * a UsbStepError until a caller converts it, while opening converts at once.
 */
#include "core/print/usb_async.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/print/print_texts.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/task.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using TransferError = platform::usb::TransferError;

constexpr std::string_view kUnknownFailure = "unknown failure";

UsbStepError step_error(TransferError e) {
  switch (e.kind) {
    case TransferError::Kind::TimedOut:
      return {UsbStepError::Kind::TimedOut, std::move(e.text)};
    case TransferError::Kind::Stopped:
      return {UsbStepError::Kind::Stopped, std::move(e.text)};
    case TransferError::Kind::Failed:
      break;
  }
  // The text is moved out of the by-value parameter, so the USB layer's wording arrives unchanged.
  return {UsbStepError::Kind::Failed, std::move(e.text)};
}

UsbStepError job_failed(const std::exception_ptr& failure) {
  return {UsbStepError::Kind::TaskFailed, rt::exception_text(failure, kUnknownFailure)};
}

// The job holds the bus for as long as find_usb_printer uses the reference to it. The link is
// moved into a shared_ptr because later transfer jobs share it with their caller.
auto open_job(base::PrinterEntry printer, std::shared_ptr<platform::usb::Backend> bus) {
  return [printer = std::move(printer),
          bus = std::move(bus)]() -> std::expected<std::shared_ptr<UsbPrinterLink>, PrintError> {
    auto link = find_usb_printer(printer, *bus);
    if (!link) return std::unexpected(std::move(link.error()));
    return std::make_shared<UsbPrinterLink>(std::move(*link));
  };
}

// The shared pointers keep the link and the buffer alive until the transfer returns, even if the
// caller has dropped its own. The stop token shares its state with the caller's source, so a
// request made there reaches a transfer already running.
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

// The format is parsed at run time, so a malformed one throws instead of failing to compile. With
// "send: {}" and the text "pipe" the message is "send: pipe"; braces inside the text are not
// parsed again.
PrintError usb_step_print_error(const UsbStepError& error, std::string_view failed_format) {
  switch (error.kind) {
    case UsbStepError::Kind::Failed:
      return PrintError::io(fmt::format(fmt::runtime(failed_format), error.text));
    case UsbStepError::Kind::TaskFailed:
      return PrintError::io(fmt::format(fmt::runtime(kUsbTaskFailed), error.text));
    case UsbStepError::Kind::TimedOut:
    case UsbStepError::Kind::Stopped:
      break;
  }
  // The step's text is dropped here, so a caller cannot tell a stop from a time-out afterwards.
  return PrintError::timeout();
}

asio::awaitable<std::expected<std::shared_ptr<UsbPrinterLink>, PrintError>> open_usb_printer(
    base::PrinterEntry printer, std::shared_ptr<platform::usb::Backend> bus,
    asio::thread_pool& pool) {
  // Built outside the coroutine's own expressions: g++ 12 relocates lambda temporaries of a
  // co_await expression bitwise, which breaks their short strings.
  auto job = open_job(std::move(printer), std::move(bus));
  // Only a thrown failure lands here; an error that find_usb_printer returns passes through the
  // co_return as a value.
  std::exception_ptr failure;
  try {
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(usb_step_print_error(job_failed(failure), {}));  // no format needed
}

asio::awaitable<std::expected<void, UsbStepError>> usb_bulk_out(
    std::shared_ptr<UsbPrinterLink> link, std::shared_ptr<const std::string> data,
    std::chrono::milliseconds limit, std::stop_token stop, asio::thread_pool& pool) {
  auto job = bulk_out_job(std::move(link), std::move(data), limit, std::move(stop));
  std::exception_ptr failure;
  try {
    auto r = co_await rt::spawn_blocking(pool, std::move(job));
    // A transfer that ran and failed keeps its own kind; TaskFailed is left for exceptions.
    if (!r) co_return std::unexpected(step_error(std::move(r.error())));
    co_return std::expected<void, UsbStepError>{};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(job_failed(failure));
}

asio::awaitable<std::expected<std::string, UsbStepError>> usb_bulk_in(
    std::shared_ptr<UsbPrinterLink> link, std::size_t length, std::chrono::milliseconds limit,
    std::stop_token stop, asio::thread_pool& pool) {
  auto job = bulk_in_job(std::move(link), length, limit, std::move(stop));
  std::exception_ptr failure;
  try {
    auto r = co_await rt::spawn_blocking(pool, std::move(job));
    if (!r) co_return std::unexpected(step_error(std::move(r.error())));
    // An empty string is still a success at this level.
    co_return std::move(*r);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(job_failed(failure));
}

}  // namespace hub::print
