// The pure schedules of the job intake: plans, back-off, fingerprints and the Realtime texts.
#include "core/cloud/session_plan.hpp"

#include <gtest/gtest.h>

#include "core/cloud/realtime_protocol.hpp"

namespace hub::cloud {
namespace {

using namespace std::chrono_literals;

TEST(SessionPlan, HeartbeatPlanFollowsTheReference) {
  struct Row {
    std::uint64_t seq;
    HeartbeatPlan plan;
  };
  // Over these rows the first flag is set at multiples of three and the second at even numbers: 6
  // sets both, 5 and 7 neither.
  const Row rows[] = {{3, {true, false}}, {4, {false, true}},  {5, {false, false}},
                      {6, {true, true}},  {7, {false, false}}, {8, {false, true}},
                      {9, {true, false}}};
  for (const Row& r : rows) EXPECT_EQ(heartbeat_plan(r.seq), r.plan) << r.seq;
}

TEST(SessionPlan, PollPassPlan) {
  struct Row {
    std::uint32_t tick;
    PollPassPlan plan;
  };
  // Tick 10 sets the first and third flags and tick 100 all three. The neighbours 9 and 99 set
  // none, which catches a count that is off by one.
  const Row rows[] = {{1, {false, false, false}},
                      {9, {false, false, false}},
                      {10, {true, false, true}},
                      {99, {false, false, false}},
                      {100, {true, true, true}}};
  for (const Row& r : rows) EXPECT_EQ(poll_pass_plan(r.tick), r.plan) << r.tick;
}

TEST(SessionPlan, BackoffDoublesToFiveMinutes) {
  std::chrono::nanoseconds b = kBackoffStart;
  std::vector<long> seen;
  for (int i = 0; i < 8; ++i) {
    // The value is recorded before it is stepped, so the list starts with kBackoffStart itself.
    // After 160 s doubling would give 320 s, which the cap holds at 300 s, and further steps stay
    // there.
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
    b = next_backoff(b);
  }
  EXPECT_EQ(seen, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(next_backoff(1500ms + 1ns), 3000ms + 2ns);  // nanoseconds carried
  // Doubling gives 302 s, just over the cap, so the result is cut to 300 s.
  EXPECT_EQ(next_backoff(151s), 300s);
}

TEST(SessionPlan, TickerKeepsItsGridAndDeliversMissedTicks) {
  const rt::Clock::time_point t0{};
  // The first tick is due at the start time itself. Taking it moves the next one to 25 s, so
  // nothing is due at 24 s.
  PeriodicTicker t(t0, 25s);
  EXPECT_TRUE(t.due(t0));
  t.take();
  EXPECT_FALSE(t.due(t0 + 24s));
  // Busy for 80 s: three ticks are owed, taken one by one, and the grid stays.
  int owed = 0;
  // The ticks of 25, 50 and 75 s have passed by 80 s. Each take moves the due time on by one
  // period, and the loop ends when it reaches 100 s.
  while (t.due(t0 + 80s)) {
    t.take();
    ++owed;
  }
  EXPECT_EQ(owed, 3);
  // Counting from the moment the work ended would give 105 s; the grid gives 100 s.
  EXPECT_EQ(t.next_due(), t0 + 100s);
}

TEST(Fingerprint, SipHash13ZeroKeys) {
  // Values of CPython's siphash13 with a zero hash secret (PYTHONHASHSEED=0).
  EXPECT_EQ(siphash13_zero_keys("a"), 4644417185603328019ull);
  // SipHash reads its input in words of eight bytes. This text fills one word exactly, the one
  // above is shorter than a word, and the one below has twelve bytes, a full word and a rest of
  // four.
  EXPECT_EQ(siphash13_zero_keys("abcdefgh"), 4574395652268504554ull);
  EXPECT_EQ(siphash13_zero_keys("hello world\xff"), 8170069951894177743ull);
}

// Model, paper and the default flags stay unset, so a test can add just the field it is about.
base::PrinterEntry printer(std::string id, std::string name) {
  base::PrinterEntry p;
  p.device_id = std::move(id);
  p.name = std::move(name);
  p.kind = "label";
  p.connection = "network";
  p.address = "10.0.0.5:9100";
  return p;
}

// The list holds net:b before net:a, but the bytes start with net:a: entries are sorted by device
// id first. A text ends with ff. Without model and paper an entry closes with twelve zero bytes.
// With them it has a 1 in eight little-endian bytes, the model text, then the two paper numbers as
// little-endian floats: 4.0 is 00 00 80 40 and 6.0 is 00 00 c0 40.
TEST(Fingerprint, PrinterByteStream) {
  base::PrinterEntry b = printer("net:b", "B");
  b.model = "ZD";
  b.paper = base::PaperSize{4.0f, 6.0f, "manual"};
  const std::vector<base::PrinterEntry> list = {b, printer("net:a", "A")};
  using namespace std::string_literals;
  // The literals are split after \xff because a hex escape takes in each hex digit that follows,
  // so "\xffA" would not be ff and then A. Parts with zero bytes are built with an explicit
  // length, since a plain C string would end at the first zero.
  const std::string want =
      "net:a\xff"
      "A\xff"
      "label\xff"
      "network\xff"
      "10.0.0.5:9100\xff"s +
      std::string(8, '\0') + std::string(4, '\0') +
      "net:b\xff"
      "B\xff"
      "label\xff"
      "network\xff"
      "10.0.0.5:9100\xff"s +
      std::string("\x01\0\0\0\0\0\0\0", 8) + "ZD\xff"s + std::string("\x00\x00\x80\x40", 4) +
      std::string("\x00\x00\xc0\x40", 4);
  EXPECT_EQ(printers_fingerprint_bytes(list), want);
}

TEST(Fingerprint, ScaleByteStream) {
  base::ScaleEntry s;
  s.device_id = "scale:1";
  s.name = "S";
  s.family = "hid";
  s.protocol = "p";
  s.port = "COM1";
  s.baud = 9600;
  s.parity = "none";
  s.is_default = true;
  const std::vector<base::ScaleEntry> list = {s};
  using namespace std::string_literals;
  // The baud rate is written as four little-endian bytes: 9600 is 0x2580, so 80 25 00 00.
  const std::string want =
      "scale:1\xff"
      "S\xff"
      "hid\xff"
      "p\xff"
      "COM1\xff"s +
      std::string("\x80\x25\x00\x00", 4) +
      "\x08"
      "none\xff"
      "\x01\x01"s;
  EXPECT_EQ(scales_fingerprint_bytes(list), want);
  EXPECT_EQ(scales_fingerprint(std::vector<base::ScaleEntry>{}), siphash13_zero_keys(""));
}

TEST(Fingerprint, WhatChangesIt) {
  const std::vector<base::PrinterEntry> base_list = {printer("net:a", "A"), printer("net:b", "B")};
  const std::uint64_t fp = printers_fingerprint(base_list);
  // Edits a fresh copy of the list on each call, so one edit can't carry over into the next
  // comparison.
  auto with = [&](auto edit) {
    auto list = base_list;
    edit(list);
    return printers_fingerprint(list);
  };
  EXPECT_EQ(with([](auto& l) { l[0].is_default = true; }), fp);
  EXPECT_EQ(with([](auto& l) { l[0].is_default_document = true; }), fp);
  // Order doesn't count, because the entries are sorted before they are hashed.
  EXPECT_EQ(with([](auto& l) { std::swap(l[0], l[1]); }), fp);
  EXPECT_NE(with([](auto& l) { l[0].model = ""; }), fp);
  // A paper of 0 by 0 is still a paper and must not hash like a missing one.
  EXPECT_NE(with([](auto& l) { l[0].paper = base::PaperSize{0, 0, "manual"}; }), fp);
  EXPECT_NE(with([](auto& l) { l[0].name = "A2"; }), fp);
  auto paper = [](std::string source) {
    auto p = printer("net:a", "A");
    p.paper = base::PaperSize{2, 1, std::move(source)};
    return printers_fingerprint(std::vector{p});
  };
  // Where the paper size came from is left out of the bytes; only its numbers count.
  EXPECT_EQ(paper("manual"), paper("auto"));

  base::ScaleEntry s;
  s.device_id = "scale:1";
  const std::uint64_t sfp = scales_fingerprint(std::vector{s});
  base::ScaleEntry hint = s;
  hint.unit_hint = "kg";
  EXPECT_EQ(scales_fingerprint(std::vector{hint}), sfp);
  base::ScaleEntry def = s;
  def.is_default = true;
  // For a scale the default flag counts, unlike for a printer above.
  EXPECT_NE(scales_fingerprint(std::vector{def}), sfp);
}

TEST(RealtimeProtocol, Address) {
  struct Row {
    std::string base;
    std::string want;
  };
  const std::string q = "/realtime/v1/websocket?apikey=k1&vsn=1.0.0";
  const Row rows[] = {
      {"https://p.example", "wss://p.example" + q},
      {"http://p.example:8000", "wss://p.example:8000" + q},
      {"https://https://p.example", "wss://p.example" + q},
      {"https://http://p.example", "wss://p.example" + q},
      {"p.example/base", "wss://p.example/base" + q},
      {"HTTPS://p.example", "wss://HTTPS://p.example" + q},
  };
  for (const Row& r : rows) EXPECT_EQ(realtime_address(r.base, "k1"), r.want) << r.base;
  // A key cannot change the query.
  EXPECT_EQ(realtime_address("https://h", "a&vsn=2#x"),
            "wss://h/realtime/v1/websocket?apikey=a%26vsn%3D2%23x&vsn=1.0.0");
}

TEST(RealtimeProtocol, FramesAsBytes) {
  // The frame is compared as text, so the order of the keys counts too: they are sorted by name at
  // each level. The organization id goes into the filter as it is, with its space and "&", since
  // this is JSON text and not a URL.
  EXPECT_EQ(
      realtime_join_frame("org 1&x"),
      R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,)"
      R"("self":false},"postgres_changes":[{"event":"INSERT","filter":"organization_id=eq.)"
      R"(org 1&x","schema":"public","table":"print_jobs"}],"presence":{"key":""}}},"ref":"1",)"
      R"("topic":"realtime:print_jobs"})");
  EXPECT_EQ(realtime_heartbeat_frame(3),
            R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");
  EXPECT_EQ(realtime_heartbeat_frame(10),
            R"({"event":"heartbeat","payload":{},"ref":"10","topic":"phoenix"})");
}

TEST(RealtimeProtocol, ReadsFrames) {
  using K = RealtimeFrameKind;
  struct Row {
    std::string text;
    K kind;
    bool ok = false;
    std::string device{};
  };
  // A join reply is good only if its status is exactly the text "ok"; "OK", a number or no payload
  // still gives a JoinReply, but a refused one. A change counts as a notification once it has a
  // record. If the device id there is not text, the notification stands with an empty device id.
  const Row rows[] = {
      {"not json", K::Other},
      {R"({"event":5})", K::Other},
      {R"({"event":"phx_close"})", K::Other},
      {R"({"event":"phx_reply","payload":{"status":"ok"}})", K::JoinReply, true},
      {R"({"event":"phx_reply","payload":{"status":"OK"}})", K::JoinReply, false},
      {R"({"event":"phx_reply","payload":{"status":1}})", K::JoinReply, false},
      {R"({"event":"phx_reply"})", K::JoinReply, false},
      {R"({"event":"postgres_changes","payload":{"data":{}}})", K::Other},
      {R"({"event":"postgres_changes","payload":{"data":[1]}})", K::Other},
      {R"({"event":"postgres_changes","payload":{"data":{"record":{"device_id":"d1"}}}})",
       K::Notification, false, "d1"},
      {R"({"event":"postgres_changes","payload":{"data":{"record":{"device_id":7}}}})",
       K::Notification},
      {R"({"event":"postgres_changes","payload":{"data":{"record":{"device_id":null}}}})",
       K::Notification},
  };
  for (const Row& r : rows) {
    const RealtimeFrame f = read_realtime_frame(r.text);
    EXPECT_EQ(f.kind, r.kind) << r.text;
    EXPECT_EQ(f.join_ok, r.ok) << r.text;
    EXPECT_EQ(f.device_id, r.device) << r.text;
  }
}

TEST(RealtimeProtocol, ScrubsKeys) {
  // The key's value is masked up to the next "&", so the rest of the query stays readable. Without
  // an "&", as in the next check, it is masked to the end of the text.
  EXPECT_EQ(scrub_realtime_text("x wss://h/p?apikey=secret&vsn=1 y"),
            "x wss://h/p?apikey=***&vsn=1 y");
  EXPECT_EQ(scrub_realtime_text("apikey=secret"), "apikey=***");
  EXPECT_EQ(scrub_realtime_text("no key here"), "no key here");
}

}  // namespace
}  // namespace hub::cloud
