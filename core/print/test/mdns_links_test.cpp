// The browser on real links: network namespaces joined by veth pairs, made by the test itself,
// with responders on both links and one that answers from an address off its link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/print/mdns.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/fresh_process.hpp"
#include "testing/mdns_responder.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using hub::testing::MdnsResponder;
using hub::testing::MdnsScriptedService;
using namespace std::chrono_literals;

constexpr std::string_view kRaw = "_pdl-datastream._tcp.local.";

MdnsScriptedService service(std::string instance, std::string address) {
  MdnsScriptedService s;
  s.instance = std::move(instance);
  s.type = std::string(kRaw);
  s.host = "h-" + s.instance + ".local.";
  s.addresses = {std::move(address)};
  return s;
}

// A new network namespace for this thread; its descriptor, -1 when namespaces cannot be made.
int new_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return -1;
  return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

std::string ns_path(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<std::string> browse_names() {
  rt::Runtime rt{2, 1};
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> names;
    auto browser = MdnsBrowser::open(co_await asio::this_coro::executor, mdns_multicast_endpoint());
    if (!browser) co_return names;
    auto found = std::make_shared<std::vector<std::string>>();
    std::function<void(MdnsService)> sink = [found](MdnsService s) {
      found->push_back(s.full_name);
    };
    (void)co_await browser->browse(std::string(kRaw), 1500ms, std::move(sink));
    co_return *found;
  };
  auto names = rt.block_on(rt::run_on_own_strand(rt.executor(), body()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MdnsLinks, AsksOnEveryInterfaceAndBelievesOnlyOnLinkSenders) {
  hub::testing::in_fresh_process([] {
    const int r1 = new_namespace();
    const int r2 = new_namespace();
    const int b = new_namespace();  // this thread stays here: the hub's side
    if (r1 < 0 || r2 < 0 || b < 0) {
      std::fprintf(stderr, "network namespaces cannot be made here\n");
      return;
    }
    const std::string in_r1 = "nsenter --net=" + ns_path(r1) + " ";
    const std::string in_r2 = "nsenter --net=" + ns_path(r2) + " ";
    ASSERT_TRUE(sh("ip link set lo up && ip link add a0 type veth peer name a1 netns " +
                   ns_path(r1) + " && ip link add b0 type veth peer name b1 netns " + ns_path(r2)));
    ASSERT_TRUE(
        sh("ip addr add 10.71.1.1/24 dev a0 && ip link set a0 up && "
           "ip addr add 10.71.2.1/24 dev b0 && ip link set b0 up"));
    ASSERT_TRUE(sh(in_r1 + "sh -c 'ip link set lo up && ip addr add 10.71.1.2/24 dev a1 && "
                           "ip addr add 10.99.0.5/24 dev a1 && ip link set a1 up'"));
    ASSERT_TRUE(sh(in_r2 + "sh -c 'ip link set lo up && ip addr add 10.71.2.2/24 dev b1 && "
                           "ip link set b1 up'"));
    // A route to the far address, so it is only the link rule that refuses its answers.
    ASSERT_TRUE(sh("ip route add 10.99.0.0/24 via 10.71.1.2"));

    const auto names = [] {
      std::vector<std::string> out;
      for (const auto& i : mdns_interfaces()) out.push_back(i.name);
      std::sort(out.begin(), out.end());
      return out;
    }();
    EXPECT_EQ(names, (std::vector<std::string>{"a0", "b0"}));

    // Each responder's sockets are made in the namespace of its link.
    ASSERT_EQ(::setns(r1, CLONE_NEWNET), 0);
    MdnsResponder near({service("Near", "10.71.1.2")},
                       hub::testing::MdnsResponderLink{"10.71.1.2", ""});
    MdnsResponder far({service("Far", "10.99.0.5")},
                      hub::testing::MdnsResponderLink{"10.71.1.2", "10.99.0.5"});
    ASSERT_EQ(::setns(r2, CLONE_NEWNET), 0);
    MdnsResponder second({service("Second", "10.71.2.2")},
                         hub::testing::MdnsResponderLink{"10.71.2.2", ""});
    ASSERT_EQ(::setns(b, CLONE_NEWNET), 0);
    std::this_thread::sleep_for(200ms);  // both ends of the links up

    EXPECT_EQ(browse_names(), (std::vector<std::string>{"Near._pdl-datastream._tcp.local.",
                                                        "Second._pdl-datastream._tcp.local."}));
    EXPECT_FALSE(far.questions().empty());  // it was asked, and answered: only not believed
    EXPECT_GT(far.packets_sent(), 0u);
  });
}

}  // namespace
}  // namespace hub::print
