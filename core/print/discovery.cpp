#include "core/print/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/platform/usb.hpp"
#include "core/platform/utf8.hpp"
#include "core/print/net_transport.hpp"
#include "core/print/usb_printer.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/task.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
namespace usb = platform::usb;

spdlog::logger& lg() { return hub::log::get("discovery"); }

std::string lower_ascii(std::string_view s) {
  // ASCII folding is enough: no character outside ASCII lower-cases into these words.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool looks_like_printer_product(std::string_view product) {
  static constexpr std::array<std::string_view, 3> kWords = {"zebra", "printer", "label"};
  const std::string lower = lower_ascii(product);
  return std::ranges::any_of(
      kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::optional<DiscoveredPrinter> usb_record(const usb::DeviceInfo& d) {
  const bool printer_class =
      d.device_class == kUsbPrinterClass ||
      std::ranges::find(d.interface_classes, kUsbPrinterClass) != d.interface_classes.end();
  const bool zebra = d.vendor_id == kZebraUsbVendorId;
  const std::string ids = fmt::format("{:04X}:{:04X}", d.vendor_id, d.product_id);
  std::string base;
  if (d.product) {
    if (!printer_class && !zebra && !looks_like_printer_product(*d.product)) return std::nullopt;
    base = *d.product;
  } else {
    if (!printer_class && !zebra) return std::nullopt;
    base = "USB Printer " + ids;
  }
  DiscoveredPrinter p;
  p.address = d.serial_number ? *d.serial_number : ids;
  p.device_id = "usb:" + p.address;
  p.name = d.manufacturer ? *d.manufacturer + " " + base : base;
  p.model = d.product;
  p.connection = "usb";
  p.state = "unknown";
  p.kind = "label";
  return p;
}

// The network records of one browse, in the order they were resolved.
asio::awaitable<std::vector<DiscoveredPrinter>> browse_type(MdnsBrowser& browser, std::string type,
                                                            rt::Clock::duration window) {
  auto out = std::make_shared<std::vector<DiscoveredPrinter>>();
  auto collect = [out, type](MdnsService s) {
    if (auto r = mdns_printer_record(s, type)) out->push_back(std::move(*r));
  };
  std::function<void(MdnsService)> sink = std::move(collect);
  (void)co_await browser.browse(type, window, std::move(sink));
  co_return std::move(*out);
}

// Both service types on one browser; empty when its socket cannot be opened.
asio::awaitable<std::vector<DiscoveredPrinter>> mdns_stage(asio::ip::udp::endpoint target,
                                                           rt::Clock::duration window,
                                                           rt::Clock* clock) {
  std::vector<DiscoveredPrinter> records;
  auto browser = MdnsBrowser::open(co_await asio::this_coro::executor, target, *clock);
  if (!browser) co_return records;
  static constexpr std::array<std::string_view, 2> kTypes = {kMdnsRawService, kMdnsLpdService};
  for (std::string_view type : kTypes) {
    auto got = co_await browse_type(*browser, std::string(type), window);
    records.insert(records.end(), std::make_move_iterator(got.begin()),
                   std::make_move_iterator(got.end()));
  }
  co_return records;
}

// The caller gave up (or the runtime is stopping): that ends the call, it is no failing source.
bool cancelled(const std::exception& e) {
  const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
  return sys != nullptr && sys->code() == asio::error::operation_aborted;
}

std::vector<DiscoveredPrinter> usb_stage_job(std::shared_ptr<usb::Backend> bus) {
  return list_usb_printers(*bus);
}

}  // namespace

std::vector<DiscoveredPrinter> list_usb_printers(usb::Backend& bus) {
  std::vector<DiscoveredPrinter> out;
  auto devices = bus.enumerate();
  if (!devices) return out;
  // The index of the record listed for each serial number.
  std::map<std::string, std::size_t> by_serial;
  for (const auto& device : *devices) {
    const usb::DeviceInfo& info = device->info();
    auto record = usb_record(info);
    if (!record) continue;
    if (!info.serial_number) {
      out.push_back(std::move(*record));
      continue;
    }
    const auto [it, fresh] = by_serial.emplace(*info.serial_number, out.size());
    if (fresh) {
      out.push_back(std::move(*record));
    } else if (!out[it->second].model && record->model) {
      out[it->second] = std::move(*record);
    }
  }
  return out;
}

std::optional<DiscoveredPrinter> mdns_printer_record(const MdnsService& service,
                                                     std::string_view service_type) {
  if (service.addresses.empty()) return std::nullopt;
  const auto v4 =
      std::ranges::find_if(service.addresses, [](const asio::ip::address& a) { return a.is_v4(); });
  const std::string ip =
      (v4 != service.addresses.end() ? *v4 : service.addresses.front()).to_string();
  const std::uint16_t port = service_type == kMdnsRawService ? service.port : kDefaultRawPort;
  DiscoveredPrinter p;
  if (const auto ty = service.txt.find("ty"); ty != service.txt.end()) {
    p.name = ty->second && platform::is_valid_utf8(*ty->second) ? *ty->second : std::string();
  } else {
    std::string_view full = service.full_name;
    while (full.ends_with('.')) full.remove_suffix(1);
    p.name = std::string(full);
  }
  p.address = fmt::format("{}:{}", ip, port);
  p.device_id = "net:" + p.address;
  p.connection = "network";
  p.state = "unknown";
  p.kind = "label";
  return p;
}

asio::awaitable<std::vector<DiscoveredPrinter>> discover_printers(DiscoveryEnv env) {
  std::vector<DiscoveredPrinter> result;
  std::set<std::string> seen;
  const auto add = [&](std::vector<DiscoveredPrinter>& found) {
    for (DiscoveredPrinter& p : found) {
      if (seen.insert(p.device_id).second) result.push_back(std::move(p));
    }
  };

  std::vector<DiscoveredPrinter> usb_found;
  try {
    auto job = [bus = env.usb] { return usb_stage_job(bus); };
    usb_found = co_await rt::spawn_blocking(*env.blocking_pool, std::move(job));
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    usb_found.clear();
  }
  lg().info("打印机发现：USB 找到 {} 台", usb_found.size());
  add(usb_found);

  // Print queues are registered by name, never listed here.
  lg().info("打印机发现：Windows 打印队列找到 {} 台", 0);

  // Its own strand: the socket's completions and the window's timer never run side by side.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto stage = mdns_stage(env.mdns_target, env.browse_window, env.clock);
  std::vector<DiscoveredPrinter> net_found;
  try {
    net_found = co_await rt::run_on_own_strand(ex, std::move(stage));
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    net_found.clear();
  }
  lg().info("打印机发现：mDNS 找到 {} 台", net_found.size());
  add(net_found);

  lg().info("打印机发现完成：去重后共 {} 台", result.size());
  co_return result;
}

}  // namespace hub::print
