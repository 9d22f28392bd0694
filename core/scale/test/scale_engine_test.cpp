#include "core/scale/scale_engine.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/serial.hpp"
#include "core/scale/device_error.hpp"
#include "testing/hang_limit.hpp"
#include "testing/hid_fake.hpp"
#include "testing/log_capture.hpp"
#include "testing/pty_pair.hpp"

namespace hub::scale {
namespace {

using namespace std::chrono_literals;
using hub::testing::kHangLimit;
using hub::testing::LogCapture;
using hub::testing::PtyPair;

base::ScaleEntry serial_entry(std::string id, std::string port,
                              std::string protocol = "generic_ascii") {
  base::ScaleEntry e;
  e.device_id = std::move(id);
  e.name = "Scale";
  e.port = std::move(port);
  e.protocol = std::move(protocol);
  return e;
}

// The next event within the hang limit; none when the channel closed or nothing came.
std::optional<ScaleEvent> next_event(rt::Receiver<ScaleEvent>& rx,
                                     std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.try_recv();
    if (r) return std::move(*r);
    if (std::holds_alternative<rt::Closed>(r.error())) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

ScaleEvent reading(double grams, std::string unit, bool stable) {
  return ScaleReading{grams, std::move(unit), stable};
}
ScaleEvent status(std::string text) { return ScaleStatusChange{std::move(text)}; }

// Releases the subscription and waits until its reader has closed the device.
void release_and_wait_closed(ScaleSubscription& sub) {
  auto closed = sub.scale()->device_closed;
  sub = ScaleSubscription();
  ASSERT_TRUE(closed->wait_for(kHangLimit)) << "reader did not end";
}

class Engine : public ::testing::Test {
 protected:
  ScaleSubscription open(const base::ScaleEntry& entry) {
    auto sub = subscribe_scale(registry_, entry);
    EXPECT_TRUE(sub) << (sub ? "" : sub.error().display_text());
    return sub ? std::move(*sub) : ScaleSubscription();
  }
  // Serial scales only: the HID bus is empty.
  std::shared_ptr<ScaleRegistry> registry_ =
      std::make_shared<ScaleRegistry>(std::make_shared<platform::hid::FakeBackend>());
  PtyPair pty_;
};

// ---------------------------------------------------------------- registry

TEST_F(Engine, FourScalesAtMostJoiningOneOfThemStillWorks) {
  PtyPair more[3];
  std::vector<ScaleSubscription> subs;
  subs.push_back(open(serial_entry("s0", pty_.slave_path())));
  for (int i = 0; i < 3; ++i) {
    subs.push_back(open(serial_entry("s" + std::to_string(i + 1), more[i].slave_path())));
  }
  // Joining compares only the id: the port given here is never opened.
  auto again = subscribe_scale(registry_, serial_entry("s2", "/nonexistent/port"));
  EXPECT_TRUE(again);
  EXPECT_EQ(again->scale(), subs[2].scale());

  auto fifth = subscribe_scale(registry_, serial_entry("s4", "/nonexistent/port"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(),
            ScaleReadError::failed("同时使用的电子秤已达上限（4 台），请先关掉不用的秤"));
  EXPECT_EQ(registry_->sessions.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(scale_session_active(*registry_, "s" + std::to_string(i)));
  *again = ScaleSubscription();
  for (auto& s : subs) release_and_wait_closed(s);
}

TEST_F(Engine, LastReleaseStopsTheReaderAndRemovesTheScale) {
  auto first = open(serial_entry("s", pty_.slave_path()));
  auto second = open(serial_entry("s", pty_.slave_path()));
  auto session = first.scale();
  LogCapture log("scale_engine");
  first = ScaleSubscription();
  EXPECT_TRUE(scale_session_active(*registry_, "s"));
  EXPECT_FALSE(session->stop.load());
  second = ScaleSubscription();
  EXPECT_FALSE(scale_session_active(*registry_, "s"));
  EXPECT_TRUE(session->stop.load());
  ASSERT_TRUE(session->device_closed->wait_for(kHangLimit));
  EXPECT_NE(log.text().find("info 秤读数线程退出（订阅归零）"), std::string::npos);
  EXPECT_FALSE(latest_scale_reading(*registry_, "s"));
  EXPECT_FALSE(scale_status_text(*registry_, "s"));
}

TEST_F(Engine, AReopenRightAfterTheLastReleaseGetsThePortNotBusy) {
  for (int i = 0; i < 3; ++i) {
    auto sub = subscribe_scale(registry_, serial_entry("s", pty_.slave_path()));
    ASSERT_TRUE(sub) << sub.error().display_text();
    auto first_session = sub->scale();
    *sub = ScaleSubscription();
    auto again = subscribe_scale(registry_, serial_entry("s", pty_.slave_path()));
    ASSERT_TRUE(again) << again.error().display_text();
    EXPECT_NE(again->scale(), first_session);
    release_and_wait_closed(*again);
  }
}

TEST_F(Engine, OpenFailuresLeaveNothingBehind) {
  PtyPair held;
  auto holder = platform::serial::Port::open(held.slave_path(), {});
  ASSERT_TRUE(holder);
  struct Case {
    base::ScaleEntry entry;
    ScaleReadError::Kind kind;
    std::string text;
  };
  base::ScaleEntry capital_hid = serial_entry("h", "/nonexistent/ttyX");
  capital_hid.family = "HID";  // not "hid": a serial scale
  const Case cases[] = {
      {serial_entry("p", pty_.slave_path(), " bogus "), ScaleReadError::Kind::Failed,
       "这台秤的协议设置无法识别（ bogus ），请在 Hub 里重新选择协议"},
      {serial_entry("p", pty_.slave_path(), "CUSTOM_ASCII"), ScaleReadError::Kind::Failed,
       "这台秤的协议设置无法识别（CUSTOM_ASCII），请在 Hub 里重新选择协议"},
      {serial_entry("b", held.slave_path()), ScaleReadError::Kind::Busy, ""},
      {capital_hid, ScaleReadError::Kind::Failed, ""},
  };
  for (const Case& c : cases) {
    auto sub = subscribe_scale(registry_, c.entry);
    ASSERT_FALSE(sub) << c.entry.device_id;
    EXPECT_EQ(sub.error().kind, c.kind) << sub.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(sub.error().text, c.text);
    }
    EXPECT_TRUE(registry_->sessions.empty()) << c.entry.device_id;
  }
  auto busy = subscribe_scale(registry_, serial_entry("b", held.slave_path()));
  EXPECT_TRUE(busy.error().text.starts_with("电子秤串口被其他程序占用了（")) << busy.error().text;
  EXPECT_TRUE(busy.error().text.ends_with("），请先关掉占用它的程序再试"));
  auto missing = subscribe_scale(registry_, capital_hid);
  EXPECT_TRUE(missing.error().text.starts_with("电子秤无响应（可能已拔出或被其他程序占用："))
      << missing.error().text;
}

TEST_F(Engine, CustomAsciiWithSpacesAroundIsTheCustomSettings) {
  auto sub = open(serial_entry("c", pty_.slave_path(), "  custom_ascii "));
  ASSERT_TRUE(sub);
  ASSERT_TRUE(pty_.send("ST,GS,+0001.50kg\r\n"));
  EXPECT_EQ(next_event(sub.receiver()), reading(1500, "kg", true));
  release_and_wait_closed(sub);
}

TEST(ScaleThreadName, FitsFifteenBytesOnACharacterBorder) {
  struct Case {
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {"ser:COM3", "scale-ser:COM3"},
      {"scale:0a5f:0001", "scale-scale:0a5"},
      {"scale-ser:/dev/ttyUSB0", "scale-scale-ser"},
      {"abcdefgh秤", "scale-abcdefgh"},  // the 3-byte character would cross byte 15
      {"abcdef秤", "scale-abcdef秤"},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_thread_os_name(c.id), c.name) << c.id;
}

TEST_F(Engine, ReaderThreadCarriesItsName) {
  auto sub = open(serial_entry("ser:test", pty_.slave_path()));
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    DIR* dir = ::opendir("/proc/self/task");
    ASSERT_NE(dir, nullptr);
    while (dirent* d = ::readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "scale-ser:test") found = true;
    }
    ::closedir(dir);
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found);
  release_and_wait_closed(sub);
}

// ---------------------------------------------------------------- publishing

TEST(ScaleReadingKey, TenthsRoundedHalfAwayFromZeroAndSaturated) {
  struct Case {
    double grams;
    std::int64_t key;
  };
  const Case cases[] = {
      {1000.04, 10000},
      {1000.06, 10001},
      {1000.01, 10000},
      {0.05, 1},
      {-0.05, -1},
      {-0.04, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_reading_key(c.grams), c.key) << c.grams;
}

TEST(PublishScaleReading, BroadcastsOnlyChangesButAlwaysKeepsTheLatest) {
  ScaleSession session;
  auto rx = session.events.subscribe();
  LastPublished last;
  const auto publish = [&](double g, bool stable) {
    publish_scale_reading(session, last, {g, "g", stable});
  };
  publish(0, false);  // the first one goes out even at 0 g, unstable
  publish(1000.04, false);
  publish(1000.01, false);  // same tenth: kept, not sent
  EXPECT_EQ(session.latest, (ScaleReading{1000.01, "g", false}));
  publish(1000.01, true);  // the stable flag changed
  publish(1000.06, true);
  std::vector<ScaleEvent> sent;
  while (auto e = rx.try_recv()) sent.push_back(*e);
  EXPECT_EQ(sent, (std::vector{reading(0, "g", false), reading(1000.04, "g", false),
                               reading(1000.01, "g", true), reading(1000.06, "g", true)}));
}

TEST(SetScaleStatus, StoresAndSendsOnlyChanges) {
  ScaleSession session;
  auto rx = session.events.subscribe();
  std::string last{kScaleStatusReady};
  set_scale_status(session, last, "ready");
  EXPECT_FALSE(session.status);  // a healthy scale has no stored status
  set_scale_status(session, last, "error");
  set_scale_status(session, last, "error");
  set_scale_status(session, last, "ready");
  EXPECT_EQ(session.status, "ready");
  std::vector<ScaleEvent> sent;
  while (auto e = rx.try_recv()) sent.push_back(*e);
  EXPECT_EQ(sent, (std::vector{status("error"), status("ready")}));
}

// ---------------------------------------------------------------- the reader over a pty

TEST_F(Engine, ReadingsStatusStreaksAndOverload) {
  auto sub = open(serial_entry("s", pty_.slave_path()));
  auto& rx = sub.receiver();
  ASSERT_TRUE(pty_.send("ST,GS,+0012.50kg\r\n"));
  EXPECT_EQ(next_event(rx), reading(12500, "kg", true));
  EXPECT_FALSE(scale_status_text(*registry_, "s"));

  LogCapture log("scale_engine");
  ASSERT_TRUE(pty_.send("ST,GS,kg\r\nST,GS,kg\r\n"));
  ASSERT_TRUE(pty_.send("ST,GS,kg\r\n"));
  EXPECT_EQ(next_event(rx), status("error"));
  ASSERT_TRUE(pty_.send("ST,GS,kg\r\n"));  // a fourth: nothing more
  ASSERT_TRUE(pty_.send("OL\r\n"));        // overload: the streak is not cleared
  EXPECT_EQ(next_event(rx), status("overload"));
  ASSERT_TRUE(pty_.send("ST,GS,+0012.50kg\r\n"));  // same reading again: only the status
  EXPECT_EQ(next_event(rx), status("ready"));
  EXPECT_EQ(next_event(rx, 300ms), std::nullopt);
  EXPECT_EQ(scale_status_text(*registry_, "s"), "ready");
  EXPECT_EQ(latest_scale_reading(*registry_, "s"), (ScaleReading{12500, "kg", true}));
  release_and_wait_closed(sub);

  const std::string text = log.text();
  const std::string warning =
      "warning 串口秤连续解析失败（预设 generic_ascii）: 行内没有数字：ST,GS,kg";
  const auto first = text.find(warning);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "one warning per streak";
}

TEST_F(Engine, ChunkWithTwoFramesAndAHalfParsesBothAndKeepsTheHalf) {
  auto sub = open(serial_entry("s", pty_.slave_path()));
  auto& rx = sub.receiver();
  ASSERT_TRUE(pty_.send("1.0 g\r\n2.0 g\r\n3."));
  EXPECT_EQ(next_event(rx), reading(1, "g", false));
  EXPECT_EQ(next_event(rx), reading(2, "g", false));
  EXPECT_EQ(next_event(rx, 200ms), std::nullopt);
  ASSERT_TRUE(pty_.send("5 g\r\n"));
  EXPECT_EQ(next_event(rx), reading(3.5, "g", false));
  release_and_wait_closed(sub);
}

TEST_F(Engine, UnpluggedScaleTurnsToErrorOnceAndKeepsRunning) {
  auto sub = open(serial_entry("s", pty_.slave_path()));
  auto& rx = sub.receiver();
  LogCapture log("scale_engine");
  pty_.close_master();
  EXPECT_EQ(next_event(rx), status("error"));
  EXPECT_EQ(next_event(rx, 800ms), std::nullopt);  // more failures, no more changes
  EXPECT_TRUE(scale_session_active(*registry_, "s"));
  release_and_wait_closed(sub);
  const std::string text = log.text();
  const auto first = text.find("warning 串口秤读取连续失败: ");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("warning 串口秤读取连续失败: ", first + 1), std::string::npos);
}

TEST_F(Engine, PollingPresetAsksAtOnceThenAtItsInterval) {
  auto sub = open(serial_entry("n", pty_.slave_path(), "nci"));
  EXPECT_EQ(pty_.receive(2, kHangLimit), "W\r");
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(pty_.receive(2, kHangLimit), "W\r");
  EXPECT_GE(std::chrono::steady_clock::now() - first, 250ms);
  release_and_wait_closed(sub);
}

TEST_F(Engine, AFailedRequestOfAPollingScaleWarnsWithTheSerialText) {
  auto sub = open(serial_entry("n", pty_.slave_path(), "nci"));
  EXPECT_EQ(pty_.receive(2, kHangLimit), "W\r");
  LogCapture log("scale_engine");
  pty_.close_master();
  ASSERT_TRUE(log.wait_for("warning 向秤发送请求失败: ")) << log.text();
  release_and_wait_closed(sub);
  EXPECT_EQ(log.lines_with("向秤发送请求失败").front(),
            "warning 向秤发送请求失败: Input/output error");
}

TEST_F(Engine, StreamReceiverSeesOnlyLaterEventsAndTheChannelClosesAtTheEnd) {
  auto sub = open(serial_entry("s", pty_.slave_path()));
  ASSERT_TRUE(pty_.send("1 g\r\n"));
  ASSERT_TRUE(next_event(sub.receiver()));
  auto stream = subscribe_scale_stream(sub);
  EXPECT_EQ(sub.scale()->subscribers.load(), 1u);
  ASSERT_TRUE(pty_.send("2 g\r\n"));
  EXPECT_EQ(next_event(stream), reading(2, "g", false));
  release_and_wait_closed(sub);
  EXPECT_EQ(next_event(stream), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(stream.try_recv().error()));
}

// ---------------------------------------------------------------- the reader of a HID scale

class HidEngine : public ::testing::Test {
 protected:
  HidEngine() {
    platform::hid::DeviceInfo info;
    info.path = "/dev/hidraw-test";
    info.vendor_id = 0x0922;
    info.product_id = 0x8003;
    info.usage_page = 0x8D;
    info.serial_number = "HS1";
    index_ = bus_->add_device(info);
  }
  static base::ScaleEntry hid_entry() {
    base::ScaleEntry e;
    e.device_id = "scale:HS1";
    e.family = "hid";
    return e;
  }
  std::shared_ptr<platform::hid::FakeBackend> bus_ = std::make_shared<platform::hid::FakeBackend>();
  std::shared_ptr<ScaleRegistry> registry_ = std::make_shared<ScaleRegistry>(bus_);
  std::size_t index_ = 0;
};

TEST_F(HidEngine, SilentScaleWaitsInOneReadWithoutStatusOrWarnings) {
  LogCapture log("scale_engine");
  auto sub = subscribe_scale(registry_, hid_entry());
  ASSERT_TRUE(sub) << sub.error().display_text();
  ASSERT_TRUE(bus_->wait_reads(index_, 1));
  // Past the old one-second read limit, the reader is still in its first read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(bus_->reads(index_), 1u);
  EXPECT_EQ(sub->receiver().try_recv().error(), rt::TryRecvError{rt::Empty{}});
  EXPECT_FALSE(scale_status_text(*registry_, "scale:HS1"));
  release_and_wait_closed(*sub);
  EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
  EXPECT_EQ(bus_->open_handles(index_), 0u);
}

TEST_F(HidEngine, ReportsAreReadingsAndFailureStreaksWarnOnce) {
  auto sub = subscribe_scale(registry_, hid_entry());
  ASSERT_TRUE(sub) << sub.error().display_text();
  auto& rx = sub->receiver();
  LogCapture log("scale_engine");
  bus_->push_report(index_, {0x04, 0x03, 0xF4, 0x01, 0x00, 0x00});  // 500 g, stable
  EXPECT_EQ(next_event(rx), reading(500, "g", true));
  for (int i = 0; i < 4; ++i) bus_->push_report(index_, {0x04, 0x03});  // too short
  EXPECT_EQ(next_event(rx), status("error"));
  bus_->push_report(index_, {0x03, 0x03, 0xF5, 0x01, 0x00, 0x00});  // 501 g, weighing
  EXPECT_EQ(next_event(rx), status("ready"));
  EXPECT_EQ(next_event(rx), reading(501, "g", false));
  for (int i = 0; i < 3; ++i) bus_->push_error(index_, "device disconnected");
  EXPECT_EQ(next_event(rx), status("error"));
  release_and_wait_closed(*sub);

  const std::string text = log.text();
  const std::string parse_warning = "warning HID 秤连续解析失败: 电子秤返回的数据异常（仅 2 字节）";
  const auto first = text.find(parse_warning);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(parse_warning, first + 1), std::string::npos);
  EXPECT_NE(text.find("warning HID 秤读取连续失败: 读取电子秤数据失败（device disconnected）"),
            std::string::npos)
      << text;
}

TEST_F(HidEngine, OpenFailuresGiveTheDeviceErrorText) {
  base::ScaleEntry missing = hid_entry();
  missing.device_id = "scale:none";
  auto r = subscribe_scale(registry_, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            ScaleReadError::failed("找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索"));
  bus_->fail_open("/dev/hidraw-test", "Permission denied");
  r = subscribe_scale(registry_, hid_entry());
  ASSERT_FALSE(r);
  // A HID open failure is never "busy", whatever its text says.
  EXPECT_EQ(r.error().kind, ScaleReadError::Kind::Failed);
  EXPECT_TRUE(registry_->sessions.empty());
}

// A library error is a failure however it reads: only an empty read is the silent scale.
TEST_F(HidEngine, ALibraryErrorThatSpeaksOfATimeOutCountsAsAFailure) {
  auto sub = subscribe_scale(registry_, hid_entry());
  ASSERT_TRUE(sub) << sub.error().display_text();
  LogCapture log("scale_engine");
  for (int i = 0; i < 3; ++i) bus_->push_error(index_, "读取超时");
  EXPECT_EQ(next_event(sub->receiver()), status("error"));
  release_and_wait_closed(*sub);
  EXPECT_EQ(log.count("warning HID 秤读取连续失败: 读取电子秤数据失败（读取超时）"), 1u)
      << log.text();
}

// Opens the HID scale on a thread of its own, as a blocking-pool call does.
std::future<std::expected<ScaleSubscription, ScaleReadError>> subscribe_async(
    const std::shared_ptr<ScaleRegistry>& registry, base::ScaleEntry entry) {
  return std::async(std::launch::async, [registry, entry = std::move(entry)] {
    return subscribe_scale(registry, entry);
  });
}

// Lets held opens go on however the test leaves.
struct OpensReleased {
  platform::hid::FakeBackend& bus;
  std::string path;
  ~OpensReleased() { bus.release_opens(path); }
};

// An open in progress counts against the limit of four and a second subscriber of its id
// shares it once it is open; other scales open meanwhile without waiting for it.
TEST_F(HidEngine, AnOpenInProgressHoldsItsPlaceAndIsJoinedOnceOpen) {
  bus_->hold_opens("/dev/hidraw-test");
  auto first = subscribe_async(registry_, hid_entry());
  auto second = subscribe_async(registry_, hid_entry());
  OpensReleased released{*bus_, "/dev/hidraw-test"};
  ASSERT_TRUE(bus_->wait_held_opens("/dev/hidraw-test", 1));

  PtyPair ptys[4];
  std::vector<ScaleSubscription> others;
  auto meanwhile = std::async(std::launch::async, [&] {
    EXPECT_FALSE(scale_session_active(*registry_, "scale:HS1"));
    for (int i = 0; i < 3; ++i) {
      auto sub =
          subscribe_scale(registry_, serial_entry("s" + std::to_string(i), ptys[i].slave_path()));
      EXPECT_TRUE(sub) << sub.error().display_text();
      if (sub) others.push_back(std::move(*sub));
    }
    return subscribe_scale(registry_, serial_entry("s3", ptys[3].slave_path()));
  });
  const bool in_time = meanwhile.wait_for(kHangLimit) == std::future_status::ready;
  if (!in_time) bus_->release_opens("/dev/hidraw-test");
  ASSERT_TRUE(in_time) << "the other scales waited behind the open";
  auto fifth = meanwhile.get();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(),
            ScaleReadError::failed("同时使用的电子秤已达上限（4 台），请先关掉不用的秤"));

  bus_->release_opens("/dev/hidraw-test");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display_text();
  ASSERT_TRUE(b) << b.error().display_text();
  EXPECT_EQ(a->scale(), b->scale());
  EXPECT_EQ(bus_->opens(index_), 1u);
  *b = ScaleSubscription();
  release_and_wait_closed(*a);
  for (auto& s : others) release_and_wait_closed(s);
}

// A failed open gives its place back: whoever waited for it tries for itself, and the id can
// be opened again.
TEST_F(HidEngine, AFailedOpenInProgressLeavesNothingBehind) {
  bus_->hold_opens("/dev/hidraw-test");
  auto first = subscribe_async(registry_, hid_entry());
  auto second = subscribe_async(registry_, hid_entry());
  OpensReleased released{*bus_, "/dev/hidraw-test"};
  ASSERT_TRUE(bus_->wait_held_opens("/dev/hidraw-test", 1));
  bus_->fail_open("/dev/hidraw-test", "Permission denied");
  bus_->release_opens("/dev/hidraw-test");
  const ScaleReadError refused =
      ScaleReadError::failed(HidScaleError::no_response("Permission denied").display_text());
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
  }
  {
    std::lock_guard lock(registry_->mu);
    EXPECT_TRUE(registry_->sessions.empty());
    EXPECT_TRUE(registry_->opening.empty());
  }
  bus_->fail_open("/dev/hidraw-test", std::nullopt);
  auto again = subscribe_scale(registry_, hid_entry());
  ASSERT_TRUE(again) << again.error().display_text();
  release_and_wait_closed(*again);
}

}  // namespace
}  // namespace hub::scale
