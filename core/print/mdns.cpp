#include "core/print/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

namespace hub::print {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The largest UDP payload: a responder may send more than the 9000 bytes mDNS asks for.
constexpr std::size_t kReceiveBuffer = 65536;
constexpr int kMulticastHops = 255;

// What one browse has learnt so far, by name key.
class BrowseState {
 public:
  explicit BrowseState(dns::Name type) : type_(std::move(type)) {}

  struct Outcome {
    std::vector<MdnsService> resolved;                   // in the order the instances were learnt
    std::vector<std::vector<dns::Question>> follow_ups;  // one query per instance or host
  };

  // Takes in one response; what it resolved and what must still be asked for.
  Outcome take(const dns::Message& m) {
    std::set<std::string> touched;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const dns::Record& r : *section) note(r, touched);
    }
    Outcome out;
    for (const dns::Name& instance : instances_) {
      const std::string key = instance.key();
      const auto srv = srv_.find(key);
      const auto txt = txt_.find(key);
      const std::string host = srv != srv_.end() ? srv->second.target.key() : std::string();
      const auto addrs = srv != srv_.end() ? hosts_.find(host) : hosts_.end();
      if (srv != srv_.end() && txt != txt_.end() && addrs != hosts_.end()) {
        if (touched.contains(key) || touched.contains(host)) {
          out.resolved.push_back({instance.text(), addrs->second, srv->second.port, txt->second});
        }
        continue;
      }
      // Each instance and each host is asked for once.
      if ((srv == srv_.end() || txt == txt_.end()) && asked_.insert(key).second) {
        out.follow_ups.push_back({{instance, dns::kTypeSrv}, {instance, dns::kTypeTxt}});
      }
      if (srv != srv_.end() && addrs == hosts_.end() && asked_.insert(host).second) {
        const dns::Name& target = srv->second.target;
        out.follow_ups.push_back({{target, dns::kTypeA}, {target, dns::kTypeAaaa}});
      }
    }
    return out;
  }

 private:
  void note(const dns::Record& r, std::set<std::string>& touched) {
    // A goodbye (TTL 0) takes nothing away that was already reported, and adds nothing.
    if (r.ttl == 0 || (r.rclass & ~dns::kClassTopBit) != dns::kClassIn) return;
    const std::string key = r.name.key();
    if (const auto* ptr = std::get_if<dns::Name>(&r.data)) {
      if (r.type != dns::kTypePtr || !r.name.same_as(type_)) return;
      const std::string instance = ptr->key();
      if (known_.insert(instance).second) instances_.push_back(*ptr);
      touched.insert(instance);
    } else if (const auto* srv = std::get_if<dns::SrvData>(&r.data)) {
      srv_[key] = *srv;
      touched.insert(key);
    } else if (const auto* txt = std::get_if<dns::TxtData>(&r.data)) {
      txt_[key] = dns::txt_properties(*txt);
      touched.insert(key);
    } else if (const auto* v4 = std::get_if<dns::Ipv4Bytes>(&r.data)) {
      add_address(key, asio::ip::address_v4(*v4), touched);
    } else if (const auto* v6 = std::get_if<dns::Ipv6Bytes>(&r.data)) {
      add_address(key, asio::ip::address_v6(*v6), touched);
    }
  }

  void add_address(const std::string& host, asio::ip::address a, std::set<std::string>& touched) {
    auto& list = hosts_[host];
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    touched.insert(host);
  }

  dns::Name type_;
  std::vector<dns::Name> instances_;
  std::set<std::string> known_;
  std::map<std::string, dns::SrvData> srv_;
  std::map<std::string, dns::TxtProperties> txt_;
  std::map<std::string, std::vector<asio::ip::address>> hosts_;
  std::set<std::string> asked_;  // instances and hosts already asked for
};

}  // namespace

udp::endpoint mdns_multicast_endpoint() { return {asio::ip::make_address_v4("224.0.0.251"), 5353}; }

namespace {

// One socket a browse asks on, and which senders it believes.
struct Link {
  explicit Link(const asio::any_io_executor& ex) : socket(ex) {}
  udp::socket socket;
  // A multicast link: answers count only from a source on the interface's own subnet, so a
  // host elsewhere cannot add printers. A unicast target: only from that address.
  std::optional<MdnsInterface> interface;
  std::optional<asio::ip::address> only_from;

  bool believes(const asio::ip::address& sender) const {
    if (only_from) return sender == *only_from;
    return interface && on_link(*interface, sender);
  }
};

}  // namespace

struct MdnsBrowser::Impl {
  Impl(const asio::any_io_executor& ex, udp::endpoint to, rt::Clock& c)
      : executor(ex), target(std::move(to)), clock(c) {}

  asio::any_io_executor executor;
  udp::endpoint target;
  rt::Clock& clock;
  std::vector<std::unique_ptr<Link>> links;
};

namespace {

// False when the packet could not be sent.
asio::awaitable<bool> send_on(Link& link, const udp::endpoint& target,
                              std::span<const dns::Question> questions) {
  auto packet = dns::encode_dns_query(0, questions);
  if (!packet) co_return false;
  auto [ec, n] = co_await link.socket.async_send_to(asio::buffer(*packet), target, kTuple);
  co_return !ec;
}

// Answers on one link until the deadline; follow-ups go out on the same link.
asio::awaitable<void> receive_on(Link& link, const udp::endpoint& target, rt::Clock& clock,
                                 rt::Clock::time_point deadline, BrowseState& state,
                                 const std::function<void(MdnsService)>& resolved) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= rt::Clock::duration::zero()) break;
    udp::endpoint sender;
    auto got = co_await (link.socket.async_receive_from(asio::buffer(buffer), sender, kTuple) ||
                         clock.sleep(left));
    if (got.index() != 0) break;  // the window is over
    const auto [ec, n] = std::get<0>(got);
    if (ec) break;
    if (!link.believes(sender.address())) continue;
    const auto m = dns::parse_dns_message(std::span<const std::uint8_t>(buffer.data(), n));
    // Queries of other hosts, and what the responder marks as failed, carry no answers to us.
    if (!m || !m->is_response() || m->opcode() != 0 || m->rcode() != 0) continue;
    auto outcome = state.take(*m);
    for (MdnsService& s : outcome.resolved) resolved(std::move(s));
    for (const auto& query : outcome.follow_ups) {
      (void)co_await send_on(link, target, query);  // a lost follow-up leaves that one unresolved
    }
  }
}

// Not port 5353: responders then answer this querier alone, by unicast.
std::unique_ptr<Link> open_link(const asio::any_io_executor& ex, const udp::endpoint& target,
                                const std::optional<MdnsInterface>& interface) {
  auto link = std::make_unique<Link>(ex);
  error_code ec;
  link->socket.open(target.protocol(), ec);
  if (ec) return nullptr;
  const asio::ip::address local =
      interface ? asio::ip::address(interface->address) : asio::ip::address(asio::ip::address_v4());
  link->socket.bind(udp::endpoint(local, 0), ec);
  if (ec) return nullptr;
  if (target.address().is_multicast()) {
    link->socket.set_option(asio::ip::multicast::hops(kMulticastHops), ec);  // best effort
    if (interface) {
      link->socket.set_option(asio::ip::multicast::outbound_interface(interface->address), ec);
      if (ec) return nullptr;
    }
  }
  link->interface = interface;
  if (!target.address().is_multicast()) link->only_from = target.address();
  return link;
}

}  // namespace

std::vector<MdnsInterface> mdns_interfaces() {
  std::vector<MdnsInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const unsigned flags = a->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const auto* addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    MdnsInterface i;
    i.name = a->ifa_name;
    i.address = asio::ip::address_v4(ntohl(addr->sin_addr.s_addr));
    i.netmask = asio::ip::address_v4(ntohl(mask->sin_addr.s_addr));
    out.push_back(std::move(i));
  }
  ::freeifaddrs(list);
  return out;
}

bool on_link(const MdnsInterface& interface, const asio::ip::address& sender) {
  if (!sender.is_v4()) return false;
  const auto mask = interface.netmask.to_uint();
  return (sender.to_v4().to_uint() & mask) == (interface.address.to_uint() & mask);
}

MdnsBrowser::MdnsBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsBrowser::~MdnsBrowser() = default;

std::unique_ptr<MdnsBrowser> MdnsBrowser::open(const asio::any_io_executor& ex,
                                               udp::endpoint target, rt::Clock& clock) {
  auto impl = std::make_unique<Impl>(ex, target, clock);
  if (target.address().is_multicast()) {
    // Every interface that can take part; one that cannot be opened is left out.
    for (const MdnsInterface& i : mdns_interfaces()) {
      if (auto link = open_link(ex, target, i)) impl->links.push_back(std::move(link));
    }
  } else if (auto link = open_link(ex, target, std::nullopt)) {
    impl->links.push_back(std::move(link));
  }
  if (impl->links.empty()) return nullptr;
  return std::unique_ptr<MdnsBrowser>(new MdnsBrowser(std::move(impl)));
}

asio::awaitable<bool> MdnsBrowser::browse(std::string service_type, rt::Clock::duration window,
                                          std::function<void(MdnsService)> resolved) {
  Impl& io = *impl_;
  const auto type = dns::Name::from_dotted(service_type);
  if (!type) co_return false;
  const auto deadline = io.clock.now() + window;
  const dns::Question first[] = {{*type, dns::kTypePtr}};
  bool sent = false;
  for (auto& link : io.links) sent = co_await send_on(*link, io.target, first) || sent;
  if (!sent) co_return false;

  // One receiver per link, all on one strand: they share what the browse has learnt.
  BrowseState state(*type);
  const auto strand = asio::make_strand(io.executor);
  using Op =
      decltype(asio::co_spawn(strand, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> receivers;
  for (auto& link : io.links) {
    receivers.push_back(asio::co_spawn(
        strand, receive_on(*link, io.target, io.clock, deadline, state, resolved), asio::deferred));
  }
  (void)co_await asio::experimental::make_parallel_group(std::move(receivers))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return true;
}

}  // namespace hub::print
