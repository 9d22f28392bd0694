#pragma once
// A small mDNS / DNS-SD browser: one-shot queries from an ephemeral port, so responders answer
// by unicast, then follow-up queries for what the answers left out.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/print/dns_message.hpp"
#include "core/rt/clock.hpp"

namespace hub::print {

// 224.0.0.251:5353.
boost::asio::ip::udp::endpoint mdns_multicast_endpoint();

// A service whose SRV, TXT and at least one address are known.
struct MdnsService {
  std::string full_name;                            // "Name._printer._tcp.local."
  std::vector<boost::asio::ip::address> addresses;  // no repeats, in arrival order
  std::uint16_t port = 0;                           // from SRV
  dns::TxtProperties txt;
  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

// An IPv4 interface that is up, not the loopback, and takes multicast.
struct MdnsInterface {
  std::string name;
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask;
};

// The machine's interfaces a browse asks on, in the system's order.
std::vector<MdnsInterface> mdns_interfaces();

// Whether `sender` lies on the interface's own subnet: only such an answer is believed.
bool on_link(const MdnsInterface& interface, const boost::asio::ip::address& sender);

// One browser: a UDP socket on every interface that takes part (one socket for a unicast
// target), used by one coroutine at a time.
class MdnsBrowser {
 public:
  // Opens the sockets on ephemeral ports: a multicast target on every interface of
  // mdns_interfaces(), a unicast one (tests) on the default route; none when no socket opens.
  static std::unique_ptr<MdnsBrowser> open(const boost::asio::any_io_executor& ex,
                                           boost::asio::ip::udp::endpoint target,
                                           rt::Clock& clock = rt::system_clock());
  ~MdnsBrowser();
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;

  // Browses `service_type` ("_printer._tcp.local.") for `window` on every socket, calling
  // `resolved` for each service as it becomes complete and again whenever a later answer
  // resolves it anew. Answers from a sender off the socket's link are dropped. False (and
  // nothing reported) when the first query could be sent on no socket.
  boost::asio::awaitable<bool> browse(std::string service_type, rt::Clock::duration window,
                                      std::function<void(MdnsService)> resolved);

 private:
  struct Impl;
  explicit MdnsBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::print
