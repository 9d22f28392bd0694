/*
 * Checks the DNS message parser and encoder on packets built byte by byte, then runs the mDNS
 * browser against a scripted responder on loopback. The packet helpers append to one growing
 * buffer, so a test can note the buffer's size as it goes and use it as the offset of a
 * compression pointer. The browse tests share a fixture that runs a coroutine on its own strand:
 * it opens a browser, collects services through a callback and hands them back when the browse
 * ends. Results are then compared with the questions the responder logged, so the responder has to
 * outlive the browse.
 */
#include "core/print/mdns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "core/print/dns_message.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/mdns_responder.hpp"

namespace hub::print {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using hub::testing::BrokenPacket;
using hub::testing::MdnsResponder;
using hub::testing::MdnsScriptedService;

constexpr std::string_view kRaw = "_pdl-datastream._tcp.local.";

// ---- packet building for the parser tests ----

void put16(Bytes& b, std::uint16_t v) {
  // DNS fields are big-endian, so 0x8400 goes out as 0x84 and then 0x00.
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The parameters are not in wire order: the header carries questions, answers, authorities and
// additionals, and the authority count stays zero. The result is 12 bytes long, so the first thing
// appended lies at offset 12, which a pointer writes as 0xC00C. The flags 0x8400 mark an
// authoritative response.
Bytes header(std::uint16_t answers, std::uint16_t additionals = 0, std::uint16_t questions = 0) {
  Bytes b;
  put16(b, 0);
  put16(b, 0x8400);
  put16(b, questions);
  put16(b, answers);
  put16(b, 0);
  put16(b, additionals);
  return b;
}

// Writes the length byte and the text but no end of name: the caller has to finish with a zero
// byte or a pointer. Text has to stay within 63 bytes, because from 64 on the top two bits of the
// length byte are no longer zero and mean something else.
void label(Bytes& b, std::string_view l) {
  b.push_back(static_cast<std::uint8_t>(l.size()));
  b.insert(b.end(), l.begin(), l.end());
}

// Type, class IN, TTL 120 and the rdata with its length.
void tail(Bytes& b, std::uint16_t type, const Bytes& rdata) {
  put16(b, type);
  put16(b, 1);
  // The TTL is a 32-bit field, written here as its high half and then its low half.
  put16(b, 0);
  put16(b, 120);
  put16(b, static_cast<std::uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// An A record owned by "h." with the given rdata.
Bytes a_record(const Bytes& rdata) {
  Bytes r;
  label(r, "h");
  r.push_back(0);
  // The length field follows whatever rdata was given, so three bytes make a record that is framed
  // correctly but wrong for its type. The malformed cases rely on that.
  tail(r, dns::kTypeA, rdata);
  return r;
}

TEST(DnsMessage, ReadsCompressedAnswersAndAdditionals) {
  Bytes p = header(2, 3);
  // The offsets noted here are 12 for the service type and 26 for its last label: "_printer" takes
  // 9 bytes and "_tcp" takes 5.
  const std::size_t type_at = p.size();
  label(p, "_printer");
  label(p, "_tcp");
  const std::size_t local_at = p.size();
  label(p, "local");
  p.push_back(0);
  Bytes ptr;
  label(ptr, "Front.Desk");  // a dot inside an instance label stays part of the label
  put16(ptr, static_cast<std::uint16_t>(0xC000 | type_at));
  // The PTR rdata starts after the fixed fields that tail() writes: type 2, class 2, TTL 4 and
  // length 2, ten bytes in all. With the owner name ending at 33, the instance name lies at 43.
  // This must be computed before tail() makes the buffer grow.
  const std::size_t instance_at = p.size() + 10;
  tail(p, dns::kTypePtr, ptr);

  // Reading this owner name takes two jumps: the pointer leads to the instance name at 43, which
  // itself ends in a pointer back to 12.
  put16(p, static_cast<std::uint16_t>(0xC000 | instance_at));
  Bytes srv;
  // Priority and weight come before the port in SRV rdata, and the target name after them ends in
  // a pointer to "local" alone.
  put16(srv, 0);
  put16(srv, 0);
  put16(srv, 515);
  label(srv, "zd421");
  put16(srv, static_cast<std::uint16_t>(0xC000 | local_at));
  tail(p, dns::kTypeSrv, srv);

  put16(p, static_cast<std::uint16_t>(0xC000 | instance_at));
  Bytes txt;
  label(txt, "ty=Zebra ZD421");
  // An empty string in the middle of the record has to come back as an entry of its own, not end
  // the list.
  txt.push_back(0);
  label(txt, "paper");
  tail(p, dns::kTypeTxt, txt);
  append(p, a_record({192, 168, 1, 7}));
  Bytes v6(16, 0);
  v6[0] = 0xfd;
  v6[15] = 7;
  label(p, "h");
  p.push_back(0);
  tail(p, dns::kTypeAaaa, v6);

  const auto m = dns::parse_dns_message(p);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 2u);
  ASSERT_EQ(m->additionals.size(), 3u);
  const auto& instance = std::get<dns::Name>(m->answers[0].data);
  EXPECT_THAT(instance.labels, ElementsAre("Front.Desk", "_printer", "_tcp", "local"));
  EXPECT_EQ(instance.text(), "Front.Desk._printer._tcp.local.");
  EXPECT_EQ(m->answers[0].name.text(), "_printer._tcp.local.");
  EXPECT_TRUE(m->answers[1].name.same_as(instance));
  const auto& s = std::get<dns::SrvData>(m->answers[1].data);
  EXPECT_EQ(s.port, 515);
  EXPECT_EQ(s.target.text(), "zd421.local.");
  EXPECT_THAT(std::get<dns::TxtData>(m->additionals[0].data).strings,
              ElementsAre("ty=Zebra ZD421", "", "paper"));
  EXPECT_EQ(std::get<dns::Ipv4Bytes>(m->additionals[1].data), (dns::Ipv4Bytes{192, 168, 1, 7}));
  EXPECT_EQ(std::get<dns::Ipv6Bytes>(m->additionals[2].data)[0], 0xfd);
}

// The text goes into the test's trace, so a failure names the packet that was wrongly accepted.
struct MalformedCase {
  std::string what;
  Bytes packet;
};

// A name of `labels` labels of 63 bytes and one of `last` bytes, in place.
Bytes long_name(int labels, std::size_t last) {
  // A label of 63 bytes takes 64 with its length byte, and the name ends in one zero byte. So (3,
  // 61) gives 3 * 64 + 62 + 1 = 255 bytes, the longest name allowed, and (3, 62) gives 256. A
  // `last` of zero leaves out the short label.
  Bytes n;
  for (int i = 0; i < labels; ++i) label(n, std::string(63, 'a'));
  if (last > 0) label(n, std::string(last, 'b'));
  n.push_back(0);
  return n;
}

std::vector<MalformedCase> malformed_cases() {
  std::vector<MalformedCase> cases;
  const auto add = [&](std::string what, Bytes p) { cases.push_back({std::move(what), p}); };
  add("header cut short", {0, 0, 0x84, 0});
  add("a record counted but missing", header(1));
  add("counts that could not fit", [] {
    Bytes p = header(0xFFFF);
    append(p, a_record({1, 2, 3, 4}));
    return p;
  }());
  add("rdata past the end", [] {
    Bytes p = header(1);
    append(p, a_record({1, 2, 3, 4}));
    // Takes away two of the four address bytes while the length field still says four.
    p.resize(p.size() - 2);
    return p;
  }());
  add("A of three bytes", [] {
    Bytes p = header(1);
    append(p, a_record({1, 2, 3}));
    return p;
  }());
  add("AAAA of fifteen bytes", [] {
    Bytes p = header(1);
    label(p, "h");
    p.push_back(0);
    // The parentheses matter: this is fifteen bytes of value 1, where braces would make two bytes,
    // 15 and 1.
    tail(p, dns::kTypeAaaa, Bytes(15, 1));
    return p;
  }());
  add("TXT string past its record", [] {
    Bytes p = header(1);
    label(p, "h");
    p.push_back(0);
    // The string claims five bytes, but its record holds only two after the length byte. Since the
    // packet goes on, a check against the packet's end alone would let it through.
    tail(p, dns::kTypeTxt, {5, 'a', 'b'});
    append(p, a_record({1, 2, 3, 4}));  // the bytes it would run into
    return p;
  }());
  add("pointer to itself", [] {
    Bytes p = header(1);
    // Offset 12 is where this pointer itself stands, right after the header.
    put16(p, 0xC00C);
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("pointer back into its own name", [] {
    Bytes p = header(1);
    label(p, "a");
    put16(p, 0xC00C);  // lands on the "a" before it: a loop
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("forward pointer", [] {
    Bytes p = header(1);
    // Offset 14 is the byte just after this pointer, the high half of the type. It is zero and
    // would read as an empty name, so only the forward direction makes the packet wrong.
    put16(p, 0xC00E);
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("pointer cut in half", [] {
    Bytes p = header(1);
    p.push_back(0xC0);
    return p;
  }());
  add("label type 0x40", [] {
    Bytes p = header(1);
    p.push_back(0x40);
    // Read as a plain length, 0x40 would be 64, and the 64 bytes supplied would make a complete
    // label. The packet is refused for the label's type, not for missing bytes.
    p.insert(p.end(), 64, 'x');
    p.push_back(0);
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("label type 0x80", [] {
    Bytes p = header(1);
    // The low six bits of 0x81 are 1, so a reader that merely masked off the top bits would find
    // the valid one-byte label "x".
    p.push_back(0x81);
    p.push_back('x');
    p.push_back(0);
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("label past the end", [] {
    Bytes p = header(1);
    p.push_back(20);
    p.insert(p.end(), 11, 'x');
    return p;
  }());
  add("name of 256 bytes", [] {
    Bytes p = header(1);
    append(p, long_name(3, 62));
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("name over 255 bytes through a pointer", [] {
    Bytes p = header(2);
    const std::size_t first = p.size();
    append(p, long_name(3, 61));  // 255 bytes: fine on its own
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    // The two bytes of "b" in front of the 255-byte name make 257. The limit applies to the name
    // as expanded, though only four bytes stand here.
    label(p, "b");
    put16(p, static_cast<std::uint16_t>(0xC000 | first));
    tail(p, dns::kTypeA, {1, 2, 3, 4});
    return p;
  }());
  add("PTR name longer than its rdata", [] {
    Bytes p = header(1);
    label(p, "h");
    p.push_back(0);
    // The record is written field by field because tail() would fill in the true length.
    put16(p, dns::kTypePtr);
    put16(p, 1);
    put16(p, 0);
    put16(p, 120);
    put16(p, 2);  // but the name takes 3
    label(p, "x");
    p.push_back(0);
    return p;
  }());
  add("SRV shorter than its fixed part", [] {
    Bytes p = header(1);
    label(p, "h");
    p.push_back(0);
    tail(p, dns::kTypeSrv, {0, 0, 0, 0});
    return p;
  }());
  // The responder's own broken packets are held to the same rule, so the browse test that sends
  // them really feeds the browser packets the parser refuses.
  for (BrokenPacket kind :
       {BrokenPacket::Truncated, BrokenPacket::PointerLoop, BrokenPacket::ForwardPointer,
        BrokenPacket::LongLabel, BrokenPacket::LongName}) {
    add("responder's broken packet " + std::to_string(static_cast<int>(kind)),
        MdnsResponder::broken_packet(kind, std::string(kRaw)));
  }
  return cases;
}

TEST(DnsMessage, RefusesMalformedPacketsWhole) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.what);
    // The whole message is refused even when an earlier record was sound, as with the name that
    // outgrows its limit only through a pointer.
    EXPECT_FALSE(dns::parse_dns_message(c.packet).has_value());
  }
}

TEST(DnsMessage, NamesUpTo255BytesAreRead) {
  Bytes p = header(1);
  // Exactly 255 bytes, in three labels of 63 and one of 61. Together with the refused name of 256
  // bytes this pins the limit from both sides.
  append(p, long_name(3, 61));
  tail(p, dns::kTypeA, {1, 2, 3, 4});
  const auto m = dns::parse_dns_message(p);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->answers[0].name.labels.size(), 4u);
}

TEST(DnsMessage, QueryRoundTrip) {
  const auto type = dns::Name::from_dotted(kRaw);
  ASSERT_TRUE(type.has_value());
  const dns::Question qs[] = {{*type, dns::kTypePtr}, {*type, dns::kTypeTxt}};
  const auto q = dns::encode_dns_query(7, qs);
  ASSERT_TRUE(q.has_value());
  const auto m = dns::parse_dns_message(*q);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->is_response());
  EXPECT_EQ(m->id, 7);
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].name.text(), kRaw);
  EXPECT_EQ(m->questions[1].type, dns::kTypeTxt);

  // An empty label and one of 64 bytes are refused, while 63 is accepted. Comparison ignores case,
  // and the final dot may be left out.
  EXPECT_FALSE(dns::Name::from_dotted("a..b").has_value());
  EXPECT_FALSE(dns::Name::from_dotted(std::string(64, 'x') + ".local.").has_value());
  EXPECT_TRUE(dns::Name::from_dotted(std::string(63, 'x') + ".local.").has_value());
  EXPECT_TRUE(dns::Name::from_dotted("Local").value().same_as(*dns::Name::from_dotted("lOCAL.")));
  // Labels holding dots are not the same name as the split ones.
  const dns::Name dotted{{"a.b", "c"}};
  EXPECT_FALSE(dotted.same_as(dns::Name{{"a", "b.c"}}));
}

TEST(DnsMessage, TxtProperties) {
  // The first of two keys differing only in case wins. A key without "=" has no value, which
  // differs from the empty value of "note="; entries without a key are dropped; and only the first
  // "=" splits, so "k=a=b" gives "a=b".
  const auto props =
      dns::txt_properties({{"ty=Zebra", "TY=second", "rp", "note=", "=x", "", "k=a=b"}});
  EXPECT_EQ(props, (dns::TxtProperties{
                       {"ty", "Zebra"}, {"rp", std::nullopt}, {"note", ""}, {"k", "a=b"}}));
}

// ---- the browser against the loopback responder ----

class MdnsBrowseTest : public ::testing::Test {
 protected:
  // The parameters are taken by value because an awaitable starts suspended: the body runs only
  // inside block_on, after the call that made it has returned.
  static asio::awaitable<std::optional<std::vector<MdnsService>>> browse_body(
      udp::endpoint target, std::string type, rt::Clock::duration window) {
    auto browser = MdnsBrowser::open(co_await asio::this_coro::executor, target);
    if (!browser) co_return std::nullopt;
    // Shared between this coroutine and the callback, which is moved into the browse, so the list
    // lives as long as either of them.
    auto found = std::make_shared<std::vector<MdnsService>>();
    std::function<void(MdnsService)> sink = [found](MdnsService s) {
      found->push_back(std::move(s));
    };
    if (!co_await browser->browse(type, window, std::move(sink))) co_return std::nullopt;
    co_return std::move(*found);
  }

  // None when the browse could not start.
  std::optional<std::vector<MdnsService>> browse(udp::endpoint target,
                                                 std::string type = std::string(kRaw)) {
    auto body = browse_body(target, std::move(type), 300ms);
    return rt_.block_on(rt::run_on_own_strand(rt_.executor(), std::move(body)));
  }

  static udp::endpoint at(const MdnsResponder& r) {
    return {asio::ip::make_address_v4("127.0.0.1"), r.port()};
  }

  // Host and TXT text are derived from the instance, so "A" gets "h-A.local." and "ty=A", and
  // services with different names do not share a host.
  static MdnsScriptedService service(std::string instance, std::vector<std::string> addresses) {
    MdnsScriptedService s;
    s.instance = std::move(instance);
    s.type = std::string(kRaw);
    s.host = "h-" + s.instance + ".local.";
    s.port = 9100;
    s.txt = {"ty=" + s.instance};
    s.addresses = std::move(addresses);
    return s;
  }

  rt::Runtime rt_{2, 1};
};

TEST_F(MdnsBrowseTest, ResolvesServicesInArrivalOrderWithAddressSet) {
  // The repeated IPv4 address has to be reported once, with the others kept in the order given.
  auto a = service("A", {"fd00::1", "192.168.1.2", "192.168.1.2"});
  auto b = service("B", {"192.168.1.3"});
  b.port = 9101;
  MdnsResponder responder({a, b});
  const auto found = browse(at(responder));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].full_name, "A._pdl-datastream._tcp.local.");
  EXPECT_THAT((*found)[0].addresses, ElementsAre(asio::ip::make_address("fd00::1"),
                                                 asio::ip::make_address("192.168.1.2")));
  EXPECT_EQ((*found)[0].txt, (dns::TxtProperties{{"ty", "A"}}));
  EXPECT_EQ((*found)[1].full_name, "B._pdl-datastream._tcp.local.");
  EXPECT_EQ((*found)[1].port, 9101);
  // Everything came with the first answer: nothing more was asked.
  EXPECT_THAT(responder.questions(), ElementsAre("PTR _pdl-datastream._tcp.local."));
}

TEST_F(MdnsBrowseTest, AsksForWhatTheFirstAnswerLeftOut) {
  auto s = service("Shy", {"192.168.1.9"});
  s.srv_with_ptr = false;
  s.txt_with_ptr = false;
  s.addresses_with_ptr = false;
  MdnsResponder responder({s});
  const auto found = browse(at(responder));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].port, 9100);
  EXPECT_THAT((*found)[0].addresses, ElementsAre(asio::ip::make_address("192.168.1.9")));
  // The order of the questions shows the dependency: the host name is known only from the SRV
  // answer, so the address questions have to come last.
  EXPECT_THAT(
      responder.questions(),
      ElementsAre("PTR _pdl-datastream._tcp.local.", "SRV Shy._pdl-datastream._tcp.local.",
                  "TXT Shy._pdl-datastream._tcp.local.", "A h-Shy.local.", "AAAA h-Shy.local."));
}

TEST_F(MdnsBrowseTest, AServiceWithoutAddressIsNeverResolvedAndAskedForOnce) {
  auto s = service("NoAddr", {});
  MdnsResponder responder({s, service("Ok", {"10.0.0.5"})});
  const auto found = browse(at(responder));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].full_name, "Ok._pdl-datastream._tcp.local.");
  EXPECT_THAT(responder.questions(), ElementsAre("PTR _pdl-datastream._tcp.local.",
                                                 "A h-NoAddr.local.", "AAAA h-NoAddr.local."));
}

TEST_F(MdnsBrowseTest, RepeatedAnswersResolveAgain) {
  auto s = service("Twice", {"10.0.0.6"});
  // Three answers give three reports: the browser does not filter repeats, so a caller that wants
  // each service once has to do it.
  s.ptr_answers = 3;
  MdnsResponder responder({s});
  const auto found = browse(at(responder));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 3u);
}

TEST_F(MdnsBrowseTest, BrokenPacketsAreDroppedAndGoodOnesStillCount) {
  auto s = service("Good", {"10.0.0.7"});
  s.addresses_with_ptr = false;  // the follow-up answer is preceded by broken packets too
  MdnsResponder responder(
      {s}, {BrokenPacket::Truncated, BrokenPacket::PointerLoop, BrokenPacket::ForwardPointer,
            BrokenPacket::LongLabel, BrokenPacket::LongName});
  const auto found = browse(at(responder));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].full_name, "Good._pdl-datastream._tcp.local.");
  // Two rounds of answers, each with five broken packets and one good one: 2 * (5 + 1) = 12.
  EXPECT_EQ(responder.packets_sent(), 12u);
}

TEST_F(MdnsBrowseTest, OtherServiceTypesAreNotReported) {
  MdnsResponder responder({service("Raw", {"10.0.0.8"})});
  const auto found = browse(at(responder), "_printer._tcp.local.");
  ASSERT_TRUE(found.has_value());
  // A browse that ran and found nothing gives an empty list, distinct from the missing value of
  // one that could not start.
  EXPECT_THAT(*found, IsEmpty());
}

TEST_F(MdnsBrowseTest, NoBrowseWhenTheFirstQueryCannotBeSent) {
  // A broadcast target without SO_BROADCAST: the send is refused like one without a route.
  EXPECT_FALSE(browse({asio::ip::address_v4::broadcast(), 5353}).has_value());
  EXPECT_FALSE(browse({asio::ip::make_address_v4("127.0.0.1"), 0}).has_value());
}

}  // namespace
}  // namespace hub::print
