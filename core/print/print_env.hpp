#pragma once
// What every printing operation shares: the outcome of a print, the time limits of the
// transports, where blocking work and waits run, and the USB bus.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/rt/clock.hpp"

namespace hub::platform::usb {
class Backend;  // the USB bus (platform layer)
}

namespace hub::print {

// printed: the bytes were handed to the device; spooled: handed to a queue, output not
// confirmed.
enum class PrintOutcome : std::uint8_t { Printed, Spooled };

// "printed" or "spooled".
constexpr std::string_view print_outcome_text(PrintOutcome outcome) {
  return outcome == PrintOutcome::Printed ? "printed" : "spooled";
}

// The transports' time limits; the defaults are the system's.
struct PrintLimits {
  rt::Clock::duration tcp_connect = std::chrono::seconds(8);
  // Each copy's write, and the printer's acknowledgement after the last one.
  rt::Clock::duration tcp_copy_write = std::chrono::seconds(15);
  std::chrono::milliseconds usb_copy_write = std::chrono::seconds(15);
  rt::Clock::duration status_tcp_connect = std::chrono::seconds(3);
  rt::Clock::duration status_tcp_read = std::chrono::seconds(5);
  std::chrono::milliseconds status_usb_write = std::chrono::seconds(5);
  std::chrono::milliseconds status_usb_read = std::chrono::seconds(5);
};

// The blocking pool runs USB enumeration, opening and transfers on `usb` (never null); the
// clock times the TCP limits and the elapsed times in log lines.
struct PrintEnv {
  PrintEnv(boost::asio::thread_pool& pool, std::shared_ptr<platform::usb::Backend> usb_bus,
           rt::Clock& limits_clock = rt::system_clock(), PrintLimits transport_limits = {})
      : blocking_pool(&pool),
        usb(std::move(usb_bus)),
        clock(&limits_clock),
        limits(transport_limits) {}

  boost::asio::thread_pool* blocking_pool;
  std::shared_ptr<platform::usb::Backend> usb;
  rt::Clock* clock;
  PrintLimits limits;
};

// Whole seconds of a limit, as log lines write it.
template <typename Rep, typename Period>
constexpr long long limit_seconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whole milliseconds on `clock` since `since`, as log lines write them.
inline long long elapsed_ms(rt::Clock& clock, rt::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

}  // namespace hub::print
