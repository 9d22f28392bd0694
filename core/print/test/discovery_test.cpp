/*
 * Checks how USB devices and mDNS answers are turned into one list of printer records. The first
 * tests call list_usb_printers and mdns_printer_record directly, with made-up devices and
 * hand-built services. DiscoverTest then runs discover_printers from end to end: a runtime drives
 * it, a responder on the loopback address answers its queries, and a fake bus supplies the USB
 * devices. Lists and captured log lines are compared in order, so the order of records and of the
 * count lines is part of what is checked.
 */
#include "core/print/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/rt/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/mdns_responder.hpp"
#include "testing/usb_fake.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
namespace usb = platform::usb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using hub::testing::BrokenPacket;
using hub::testing::MdnsResponder;
using hub::testing::MdnsScriptedService;

// ---- USB ----

// A fake device's enumeration data, built up field by field.
struct Dev {
  usb::DeviceInfo info;
  // Sets the two ids and leaves the other fields at their defaults, which is how a case describes
  // a device that reports no strings.
  Dev(std::uint16_t vid, std::uint16_t pid) {
    info.vendor_id = vid;
    info.product_id = pid;
  }
  Dev serial(std::string s) const {
    return with([&](auto& i) { i.serial_number = s; });
  }
  Dev product(std::string s) const {
    return with([&](auto& i) { i.product = s; });
  }
  Dev manufacturer(std::string s) const {
    return with([&](auto& i) { i.manufacturer = s; });
  }
  Dev device_class(std::uint8_t c) const {
    return with([&](auto& i) { i.device_class = c; });
  }
  Dev interface_classes(std::vector<std::uint8_t> c) const {
    return with([&](auto& i) { i.interface_classes = c; });
  }

 private:
  // Changes a copy and returns it, so calls can be chained on a temporary and the Dev they start
  // from stays as it was. `f` gets the copy's info by reference and runs before the setter
  // returns, so the setters may capture their argument by reference.
  template <typename F>
  Dev with(F f) const {
    Dev d = *this;
    f(d.info);
    return d;
  }
};

// The record expected for a USB printer. `address` is used twice, after "usb:" in the id and alone
// in the address field: X1 gives usb:X1 and X1.
DiscoveredPrinter usb_record(std::string address, std::string name,
                             std::optional<std::string> model) {
  return {"usb:" + address, std::move(name), std::move(model), "usb", address, "unknown", "label"};
}

// Keeps the order of `devices` on the bus. The cases with a repeated serial depend on it, since
// they tell the first device from the later ones.
void put_on(usb::FakeBackend& bus, const std::vector<Dev>& devices) {
  for (const Dev& d : devices) bus.add_device({d.info, {}, {}, {}});
}

struct UsbCase {
  std::string what;
  std::vector<Dev> devices;
  std::vector<DiscoveredPrinter> expected;
};

// A device is listed for class 7 on itself or on an interface, for vendor 0A5F, or for a printer
// word in its product string. Its address is the serial, or else both ids as four upper-case hex
// digits, so 0x03F0 and 0xab2a give 03F0:AB2A. The name is the product, or "USB Printer" with the
// ids, with the manufacturer in front if there is one; the model is the product alone.
TEST(ListUsbPrinters, WhichDevicesAreListedAndHow) {
  // Repeats are found by serial. With S, T and S again, where the first S has no product, the
  // result is Named, Other: the replacement takes the first slot and does not move to the end.
  // Without a serial there is nothing to compare, so two devices with equal ids give two equal
  // records.
  const UsbCase cases[] = {
      {"Zebra without any string",
       {Dev(0x0A5F, 0x0001)},
       {usb_record("0A5F:0001", "USB Printer 0A5F:0001", std::nullopt)}},
      {"printer class on the device",
       {Dev(0x04B8, 0x0E15).serial("X1").device_class(7)},
       {usb_record("X1", "USB Printer 04B8:0E15", std::nullopt)}},
      {"printer class on a later interface only",
       {Dev(0x03F0, 0xab2a).product("Office Jet").interface_classes({3, 8, 7})},
       {usb_record("03F0:AB2A", "Office Jet", "Office Jet")}},
      {"printer word in the product string, any letter case",
       {Dev(0x1234, 0x5678).product("DYMO LABELWRITER"),
        Dev(0x1234, 0x0001).serial("P").product("Printer")},
       {usb_record("1234:5678", "DYMO LABELWRITER", "DYMO LABELWRITER"),
        usb_record("P", "Printer", "Printer")}},
      {"neither class nor Zebra nor a printer word",
       {Dev(0x046D, 0xC31C)
            .serial("K")
            .product("USB Keyboard")
            .device_class(3)
            .interface_classes({3}),
        Dev(0x1234, 0x5678)},
       {}},
      {"manufacturer before the base name",
       {Dev(0x0A5F, 0x0166).serial("Z1").product("ZD421").manufacturer("Zebra Technologies"),
        Dev(0x0A5F, 0x0167).manufacturer("Zebra")},
       {usb_record("Z1", "Zebra Technologies ZD421", "ZD421"),
        usb_record("0A5F:0167", "Zebra USB Printer 0A5F:0167", std::nullopt)}},
      {"a repeated serial keeps the first record when it has a model",
       {Dev(0x0A5F, 0x0001).serial("S").product("First"),
        Dev(0x0A5F, 0x0002).serial("S").product("Second")},
       {usb_record("S", "First", "First")}},
      {"a repeated serial with a product replaces a first record without one, in its place",
       {Dev(0x0A5F, 0x0001).serial("S"), Dev(0x0A5F, 0x0003).serial("T").product("Other"),
        Dev(0x0A5F, 0x0002).serial("S").product("Named")},
       {usb_record("S", "Named", "Named"), usb_record("T", "Other", "Other")}},
      {"a repeated serial without a product never replaces",
       {Dev(0x0A5F, 0x0001).serial("S"), Dev(0x0A5F, 0x0002).serial("S")},
       {usb_record("S", "USB Printer 0A5F:0001", std::nullopt)}},
      {"a skipped device does not claim its serial",
       {Dev(0x046D, 0xC31C).serial("S").product("Mouse"), Dev(0x0A5F, 0x0002).serial("S")},
       {usb_record("S", "USB Printer 0A5F:0002", std::nullopt)}},
      {"devices without serial are all listed",
       {Dev(0x0A5F, 0x0001), Dev(0x0A5F, 0x0001)},
       {usb_record("0A5F:0001", "USB Printer 0A5F:0001", std::nullopt),
        usb_record("0A5F:0001", "USB Printer 0A5F:0001", std::nullopt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each case, so that devices and serials of one case cannot affect the next.
    usb::FakeBackend bus;
    put_on(bus, c.devices);
    EXPECT_EQ(list_usb_printers(bus), c.expected);
  }
}

TEST(ListUsbPrinters, FailedEnumerationGivesNothingAndLogsNothing) {
  hub::testing::LogCapture capture({"discovery", "diag"});
  usb::FakeBackend bus;
  // This device would be listed if the enumeration worked, so the empty result comes from the
  // failure and not from an empty bus.
  put_on(bus, {Dev(0x0A5F, 0x0001)});
  bus.fail_enumeration("LIBUSB_ERROR_ACCESS");
  EXPECT_THAT(list_usb_printers(bus), IsEmpty());
  EXPECT_THAT(capture.lines(), IsEmpty());
}

// ---- network records ----

TEST(MdnsPrinterRecord, AddressPortAndName) {
  const auto v4 = asio::ip::make_address("192.168.1.7");
  const auto v6 = asio::ip::make_address("fd00::7");
  MdnsService s{"Front._pdl-datastream._tcp.local.", {v6, v4}, 9101, {{"ty", "Zebra ZD421"}}};
  EXPECT_EQ(mdns_printer_record(s, kMdnsRawService),
            (DiscoveredPrinter{"net:192.168.1.7:9101", "Zebra ZD421", std::nullopt, "network",
                               "192.168.1.7:9101", "unknown", "label"}));
  // For the LPD type the service's own port, 9101 here, is replaced by 9100. That gives a printer
  // which offers both services the same address in both records, so they can be merged.
  EXPECT_EQ(mdns_printer_record(s, kMdnsLpdService)->address, "192.168.1.7:9100");
  // An IPv6 address is joined to the port without brackets.
  s.addresses = {v6};
  EXPECT_EQ(mdns_printer_record(s, kMdnsRawService)->device_id, "net:fd00::7:9101");
  s.addresses.clear();
  EXPECT_FALSE(mdns_printer_record(s, kMdnsRawService).has_value());

  s.addresses = {v4};
  // A ty entry decides the name even if it has no value, is empty or is not valid UTF-8; the name
  // is then empty. The full service name is used when ty is missing altogether.
  const std::pair<dns::TxtProperties, std::string> names[] = {
      {{{"ty", std::nullopt}}, ""},
      {{{"ty", ""}}, ""},
      {{{"ty", "\xff\xfe"}}, ""},
      {{{"ty", "斑马 ZD421"}}, "斑马 ZD421"},
      {{{"rp", "auto"}}, "Front._pdl-datastream._tcp.local"},
  };
  for (const auto& [txt, name] : names) {
    s.txt = txt;
    EXPECT_EQ(mdns_printer_record(s, kMdnsRawService)->name, name);
  }
  s.txt.clear();
  // All trailing dots are removed, not just the last one.
  s.full_name = "Front...";
  EXPECT_EQ(mdns_printer_record(s, kMdnsRawService)->name, "Front");
}

// ---- the whole discovery ----

// A bus that notes whether it was enumerated on an io thread.
class ThreadNotingBus final : public usb::Backend {
 public:
  // Notes the kind of thread before passing the call on; the inner bus's result, a failure
  // included, is returned unchanged.
  std::expected<std::vector<std::unique_ptr<usb::Device>>, usb::Error> enumerate() override {
    on_io_thread.store(rt::on_io_thread());
    return inner.enumerate();
  }
  usb::FakeBackend inner;
  // Starts as true, so a test that expects false also fails when the bus was not enumerated at
  // all. Atomic, because enumeration may run on another thread than the test that reads it.
  std::atomic<bool> on_io_thread{true};
};

// The record expected for a network printer. The model stays empty even when the name came from
// ty, unlike a USB record, whose product fills both.
DiscoveredPrinter net(std::string address, std::string name) {
  return {"net:" + address, std::move(name), std::nullopt, "network", address, "unknown", "label"};
}

// The services share one host name, and mDNS addresses belong to the host. A case in which
// services must differ in their addresses therefore has to set another host on one of them.
MdnsScriptedService service(std::string instance, std::string type, std::uint16_t port,
                            std::vector<std::string> txt,
                            std::vector<std::string> addresses = {"192.168.1.7"}) {
  MdnsScriptedService s;
  s.instance = std::move(instance);
  s.type = std::move(type);
  s.host = "printer.local.";
  s.port = port;
  s.txt = std::move(txt);
  s.addresses = std::move(addresses);
  return s;
}

const std::string kRaw(kMdnsRawService);
const std::string kLpd(kMdnsLpdService);

class DiscoverTest : public ::testing::Test {
 protected:
  // Blocks the test until one discovery has ended. `target` decides who gets the query: the
  // responder of the test, or an address that refuses it in NothingAnywhere.
  std::vector<DiscoveredPrinter> discover(asio::ip::udp::endpoint target) {
    DiscoveryEnv env(rt_.blocking_pool(), bus_);
    env.mdns_target = target;
    env.browse_window = 300ms;
    return rt_.block_on(discover_printers(env));
  }
  std::vector<DiscoveredPrinter> discover(const MdnsResponder& r) {
    return discover({asio::ip::make_address_v4("127.0.0.1"), r.port()});
  }
  // The count lines, in order.
  std::vector<std::string> lines() const { return capture_.lines(); }

  hub::testing::LogCapture capture_{"discovery"};
  std::shared_ptr<ThreadNotingBus> bus_ = std::make_shared<ThreadNotingBus>();
  // Declared last and so destroyed first, while the bus and the log capture it worked with still
  // exist.
  rt::Runtime rt_{2, 2};
};

// `mdns_count` is separate from the size of `expected` because the mDNS log line counts
// resolutions before records with the same address are merged.
struct NetCase {
  std::string what;
  std::vector<MdnsScriptedService> services;
  std::vector<DiscoveredPrinter> expected;
  std::size_t mdns_count;
};

TEST_F(DiscoverTest, NetworkPrinters) {
  auto shy = service("Shy", kRaw, 9100, {"ty=Shy"});
  // The first answer then names the instance alone; port, texts and addresses have to be asked for
  // separately.
  shy.srv_with_ptr = shy.txt_with_ptr = shy.addresses_with_ptr = false;
  auto twice = service("Twice", kRaw, 9100, {"ty=Twice"});
  twice.ptr_answers = 2;
  const NetCase cases[] = {
      {"both services on 9100 are one printer",
       {service("ZD", kRaw, 9100, {"ty=Zebra ZD421"}), service("ZD", kLpd, 515, {"ty=LPD name"})},
       {net("192.168.1.7:9100", "Zebra ZD421")},
       2},
      {"raw printing on 9101 and LPD are two",
       {service("ZD", kLpd, 515, {"ty=LPD"}), service("ZD", kRaw, 9101, {"ty=Raw"})},
       {net("192.168.1.7:9101", "Raw"), net("192.168.1.7:9100", "LPD")},
       2},
      {"ty without value names nothing",
       {service("ZD", kRaw, 9100, {"ty"})},
       {net("192.168.1.7:9100", "")},
       1},
      {"without ty the full name, trailing dot removed",
       {service("Front Desk", kRaw, 9100, {"rp=auto"})},
       {net("192.168.1.7:9100", "Front Desk._pdl-datastream._tcp.local")},
       1},
      {"IPv4 before IPv6; IPv6 alone in its text form",
       {service("A", kRaw, 9100, {"ty=A"}, {"fd00::1", "192.168.1.8"}),
        [] {
          // Under the shared host name this service would also get A's IPv4 address, and its IPv6
          // address would no longer stand alone.
          auto s = service("B", kRaw, 9100, {"ty=B"}, {"fd00::2"});
          s.host = "b.local.";
          return s;
        }()},
       {net("192.168.1.8:9100", "A"), net("fd00::2:9100", "B")},
       2},
      {"a service without address is skipped",
       {[] {
          // With the shared host name the address scripted for Ok would count for this service as
          // well.
          auto s = service("NoAddr", kRaw, 9100, {"ty=NoAddr"}, {});
          s.host = "none.local.";
          return s;
        }(),
        service("Ok", kRaw, 9100, {"ty=Ok"})},
       {net("192.168.1.7:9100", "Ok")},
       1},
      {"follow-up queries resolve a service the first answer left open",
       {shy},
       {net("192.168.1.7:9100", "Shy")},
       1},
      {"repeated resolutions are counted, listed once",
       {twice},
       {net("192.168.1.7:9100", "Twice")},
       2},
      {"the first of two instances on one address stays",
       {service("One", kRaw, 9100, {"ty=One"}), service("Two", kRaw, 9100, {"ty=Two"})},
       {net("192.168.1.7:9100", "One")},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture per case: the fixture's own lives for the whole test and would also hold the
    // lines of earlier cases.
    hub::testing::LogCapture capture("discovery");
    MdnsResponder responder(c.services);
    EXPECT_EQ(discover(responder), c.expected);
    // A source that finds nothing still writes its line. In the first case mDNS reports 2 and the
    // last line reports 1, the number left after merging.
    EXPECT_THAT(
        capture.lines(),
        ElementsAre("info 打印机发现：USB 找到 0 台", "info 打印机发现：Windows 打印队列找到 0 台",
                    "info 打印机发现：mDNS 找到 " + std::to_string(c.mdns_count) + " 台",
                    "info 打印机发现完成：去重后共 " + std::to_string(c.expected.size()) + " 台"));
  }
}

TEST_F(DiscoverTest, BrokenPacketsAreIgnored) {
  // The good service is scripted beside the broken packets, so the test fails if one of them ends
  // the browse early. A name reader that followed the pointer loop without a limit would hang
  // here.
  MdnsResponder responder(
      {service("Good", kRaw, 9100, {"ty=Good"})},
      {BrokenPacket::Truncated, BrokenPacket::PointerLoop, BrokenPacket::ForwardPointer,
       BrokenPacket::LongLabel, BrokenPacket::LongName});
  EXPECT_EQ(discover(responder), (std::vector{net("192.168.1.7:9100", "Good")}));
}

TEST_F(DiscoverTest, UsbFirstThenNetworkOnThePool) {
  // The keyboard is there to be passed over: USB must report 1, and the total must be 2 with the
  // network printer.
  put_on(bus_->inner, {Dev(0x0A5F, 0x0001).serial("Z1").product("ZD421"),
                       Dev(0x046D, 0xC31C).serial("K").product("Keyboard")});
  MdnsResponder responder({service("ZD", kRaw, 9100, {"ty=Net"})});
  EXPECT_EQ(discover(responder),
            (std::vector{usb_record("Z1", "ZD421", "ZD421"), net("192.168.1.7:9100", "Net")}));
  // Enumeration can block, so it has to run on the blocking pool and not hold up an io thread.
  EXPECT_FALSE(bus_->on_io_thread.load());
  EXPECT_THAT(
      lines(),
      ElementsAre("info 打印机发现：USB 找到 1 台", "info 打印机发现：Windows 打印队列找到 0 台",
                  "info 打印机发现：mDNS 找到 1 台", "info 打印机发现完成：去重后共 2 台"));
}

TEST_F(DiscoverTest, NothingAnywhere) {
  // Both sources fail in this test. A failure counts as zero finds, and the discovery still goes
  // on to its last line.
  bus_->inner.fail_enumeration("LIBUSB_ERROR_NO_DEVICE");
  // No route for the query: the send is refused.
  EXPECT_THAT(discover({asio::ip::address_v4::broadcast(), 5353}), IsEmpty());
  const auto expected =
      ElementsAre("info 打印机发现：USB 找到 0 台", "info 打印机发现：Windows 打印队列找到 0 台",
                  "info 打印机发现：mDNS 找到 0 台", "info 打印机发现完成：去重后共 0 台");
  EXPECT_THAT(lines(), expected);
}

// Both runs share the runtime, its pool and the bus, and differ in their target alone. The two
// names and addresses show whose answer each run received.
TEST_F(DiscoverTest, ConcurrentCallsEachGetTheirOwnAnswers) {
  MdnsResponder first({service("One", kRaw, 9100, {"ty=One"})});
  MdnsResponder second({service("Two", kRaw, 9100, {"ty=Two"}, {"192.168.1.9"})});
  DiscoveryEnv a(rt_.blocking_pool(), bus_);
  a.mdns_target = {asio::ip::make_address_v4("127.0.0.1"), first.port()};
  a.browse_window = 300ms;
  DiscoveryEnv b = a;
  b.mdns_target.port(second.port());
  // std::launch::async gives each call its own thread; under the default policy they could be
  // deferred to get() and run one after the other. The lambdas refer to `a` and `b`, which stay
  // alive until both results are in.
  auto fa = std::async(std::launch::async, [&] { return rt_.block_on(discover_printers(a)); });
  auto fb = std::async(std::launch::async, [&] { return rt_.block_on(discover_printers(b)); });
  EXPECT_EQ(fa.get(), (std::vector{net("192.168.1.7:9100", "One")}));
  EXPECT_EQ(fb.get(), (std::vector{net("192.168.1.9:9100", "Two")}));
}

}  // namespace
}  // namespace hub::print
