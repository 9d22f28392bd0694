#pragma once
// The blocking USB printer calls run on the blocking pool, for the coroutines of the printing
// layer. Each pool job owns what it uses, so a caller that gives up leaves it safely; a
// transfer whose caller gave up is stopped through the stop token.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/platform/usb.hpp"
#include "core/print/print_error.hpp"
#include "core/print/usb_printer.hpp"
#include "core/rt/call_stop.hpp"

namespace hub::print {

// find_usb_printer on a copy of the entry; a pool job that did not complete gives Io
// "USB 任务异常: {}", the other errors are find_usb_printer's.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<UsbPrinterLink>, PrintError>>
open_usb_printer(base::PrinterEntry printer, std::shared_ptr<platform::usb::Backend> bus,
                 boost::asio::thread_pool& pool);

// Why a transfer on the pool did not complete: the USB layer's reason and text, or the pool
// job itself failing (TaskFailed, with what it threw). Kept as a value up to the caller, which
// turns it into a PrintError once (usb_step_print_error).
struct UsbStepError {
  enum class Kind { Failed, TimedOut, Stopped, TaskFailed } kind = Kind::Failed;
  std::string text;
};

// The print error of a failed step: Failed is Io with `failed_format` (one "{}" for the USB
// layer's text), TaskFailed Io "USB 任务异常: {}", a time-out or a stop Timeout.
[[nodiscard]] PrintError usb_step_print_error(const UsbStepError& error,
                                              std::string_view failed_format);

// One bulk OUT transfer of all of `data` on the pool.
[[nodiscard]] boost::asio::awaitable<std::expected<void, UsbStepError>> usb_bulk_out(
    std::shared_ptr<UsbPrinterLink> link, std::shared_ptr<const std::string> data,
    std::chrono::milliseconds limit, std::stop_token stop, boost::asio::thread_pool& pool);

// One bulk IN transfer of up to `length` bytes on the pool.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, UsbStepError>> usb_bulk_in(
    std::shared_ptr<UsbPrinterLink> link, std::size_t length, std::chrono::milliseconds limit,
    std::stop_token stop, boost::asio::thread_pool& pool);

}  // namespace hub::print
