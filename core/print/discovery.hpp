#pragma once
// Finding printers to register: USB devices that look like printers, and network printers that
// announce themselves by mDNS. Nothing is stored; every failing source simply gives nothing.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/print/mdns.hpp"
#include "core/print/printer_records.hpp"
#include "core/rt/clock.hpp"

namespace hub::platform::usb {
class Backend;
}

namespace hub::print {

// Browsed in this order.
inline constexpr std::string_view kMdnsRawService = "_pdl-datastream._tcp.local.";
inline constexpr std::string_view kMdnsLpdService = "_printer._tcp.local.";
inline constexpr std::chrono::seconds kMdnsBrowseWindow{4};
inline constexpr std::uint8_t kUsbPrinterClass = 7;

// USB enumeration runs on the blocking pool over `usb` (never null); each service type is
// browsed for `browse_window` by queries sent to `mdns_target`.
struct DiscoveryEnv {
  DiscoveryEnv(boost::asio::thread_pool& pool, std::shared_ptr<platform::usb::Backend> usb_bus)
      : blocking_pool(&pool), usb(std::move(usb_bus)) {}

  boost::asio::thread_pool* blocking_pool;
  std::shared_ptr<platform::usb::Backend> usb;
  boost::asio::ip::udp::endpoint mdns_target = mdns_multicast_endpoint();
  rt::Clock::duration browse_window = kMdnsBrowseWindow;
  rt::Clock* clock = &rt::system_clock();
};

// The USB devices that look like printers, in enumeration order, one per serial number; empty
// when enumeration fails. Blocking.
std::vector<DiscoveredPrinter> list_usb_printers(platform::usb::Backend& bus);

// The record of a service resolved while browsing `service_type`; none without an address.
std::optional<DiscoveredPrinter> mdns_printer_record(const MdnsService& service,
                                                     std::string_view service_type);

// USB printers, then the network printers in the order they were resolved, the first record of
// each device id kept. Never fails. Logs one count line per source and the total.
boost::asio::awaitable<std::vector<DiscoveredPrinter>> discover_printers(DiscoveryEnv env);

}  // namespace hub::print
