#include "core/platform/hid.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/hid_fake.hpp"
#include "testing/temp_env.hpp"

namespace hub::platform::hid {
namespace {

using namespace std::chrono_literals;

TEST(HidapiBackend, EnumerationGivesDevicesOrAnErrorText) {
  // Twice: the library is started once and reused.
  for (int round = 0; round < 2; ++round) {
    const auto listed = hidapi_backend()->enumerate();
    if (!listed) {
      EXPECT_FALSE(listed.error().text.empty());
      continue;
    }
    for (const auto& info : *listed) EXPECT_FALSE(info.path.empty());
  }
}

// A plain file is left out: hidapi 0.13.1 leaks its device object when the node is no hidraw
// node, which the leak checker would report.
TEST(HidapiBackend, OpeningWhatIsNoHidDeviceFailsWithTheLibraryText) {
  testing::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {(dir.path() / "missing").string(), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
  };
  for (const auto& [path, reason] : cases) {
    const auto opened = hidapi_backend()->open(path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_THAT(opened.error().text, ::testing::HasSubstr(reason)) << path;
  }
}

TEST(WideToUtf8, LibraryStringsBecomeUtf8) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"Scale 100", "Scale 100"},
      {L"电子秤", "电子秤"},
      {std::wstring{wchar_t(0x1F600)}, "\xF0\x9F\x98\x80"},
      {std::wstring{L'a', wchar_t(0xD800), L'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {std::wstring{wchar_t(0x110000)}, "\xEF\xBF\xBD"},
      {std::wstring{wchar_t(-1)}, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(wide_to_utf8(c.wide), c.utf8) << c.utf8;
}

DeviceInfo device_at(std::string path) {
  DeviceInfo info;
  info.path = std::move(path);
  info.usage_page = 0x8D;
  return info;
}

class FakeHid : public ::testing::Test {
 protected:
  FakeBackend fake;
};

TEST_F(FakeHid, EnumerationAndOpenFailuresAreScriptedAndLifted) {
  fake.add_device(device_at("/dev/hidraw0"));
  fake.fail_enumeration("enumeration broke");
  ASSERT_FALSE(fake.enumerate().has_value());
  EXPECT_EQ(fake.enumerate().error().text, "enumeration broke");
  fake.fail_enumeration(std::nullopt);
  ASSERT_TRUE(fake.enumerate().has_value());
  EXPECT_THAT(*fake.enumerate(), ::testing::ElementsAre(device_at("/dev/hidraw0")));

  fake.fail_open("/dev/hidraw0", "Permission denied");
  const auto refused = fake.open("/dev/hidraw0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Permission denied");
  EXPECT_EQ(fake.opens(0), 0u);
  fake.fail_open("/dev/hidraw0", std::nullopt);
  EXPECT_TRUE(fake.open("/dev/hidraw0").has_value());
  EXPECT_FALSE(fake.open("/dev/hidraw9").has_value());
}

TEST_F(FakeHid, OpensAndClosesAreCounted) {
  fake.add_device(device_at("/dev/hidraw0"));
  auto first = fake.open("/dev/hidraw0");
  auto second = fake.open("/dev/hidraw0");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(fake.opens(0), 2u);
  EXPECT_EQ(fake.open_handles(0), 2u);
  first->reset();
  EXPECT_EQ(fake.open_handles(0), 1u);
  second->reset();
  EXPECT_EQ(fake.open_handles(0), 0u);
  EXPECT_EQ(fake.opens(0), 2u);
}

TEST_F(FakeHid, ReadsTakeTheQueueInOrderThenTimeOutEmpty) {
  fake.add_device(device_at("/dev/hidraw0"));
  fake.add_device(device_at("/dev/hidraw1"));
  fake.push_report(0, {1, 2, 3, 4});
  fake.push_error(0, "device gone");
  fake.push_report(1, {9});
  auto dev = fake.open("/dev/hidraw0");
  ASSERT_TRUE(dev.has_value());

  const auto cut = (*dev)->read(2, 1s);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, (Bytes{1, 2}));
  const auto failed = (*dev)->read(64, 1s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "device gone");
  const auto nothing = (*dev)->read(64, 5ms);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(fake.reads(0), 3u);
  EXPECT_EQ(fake.reads(1), 0u);
}

TEST_F(FakeHid, AHeldOpenWaitsForItsReleaseAndThenGoesOnAsScripted) {
  const std::size_t index = fake.add_device(device_at("/dev/hidraw0"));
  fake.add_device(device_at("/dev/hidraw1"));
  fake.hold_opens("/dev/hidraw0");
  std::jthread opener([&] {
    auto held = fake.open("/dev/hidraw0");
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().text, "Permission denied");
  });
  ASSERT_TRUE(fake.wait_held_opens("/dev/hidraw0", 1));
  EXPECT_TRUE(fake.open("/dev/hidraw1").has_value());  // other paths are not held
  fake.fail_open("/dev/hidraw0", "Permission denied");
  fake.release_opens("/dev/hidraw0");
  opener.join();
  fake.fail_open("/dev/hidraw0", std::nullopt);
  EXPECT_TRUE(fake.open("/dev/hidraw0").has_value());  // released: no longer held
  EXPECT_EQ(fake.opens(index), 1u);
}

TEST_F(FakeHid, AWaitingReadWakesForAReportPushedFromAnotherThread) {
  const std::size_t index = fake.add_device(device_at("/dev/hidraw0"));
  auto dev = fake.open("/dev/hidraw0");
  ASSERT_TRUE(dev.has_value());
  bool saw_read = false;
  std::jthread feeder([&] {
    saw_read = fake.wait_reads(index, 1);
    fake.push_report(index, {4, 3, 0xF4, 1, 0, 0});
  });
  // The limit is far beyond the test's time-out: only the push can end this read in time.
  const auto got = (*dev)->read(64, std::chrono::hours(1));
  feeder.join();
  EXPECT_TRUE(saw_read);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{4, 3, 0xF4, 1, 0, 0}));
}

// A SOCK_SEQPACKET pair keeps message bounds as a hidraw node keeps reports.
TEST(HidrawRead, ReportsWakeUpsLimitsAndAGoneDevice) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  const Bytes report = {0x04, 0x03, 0xF4, 0x01, 0x00, 0x00};
  ASSERT_EQ(::write(pair[1], report.data(), report.size()), 6);
  EXPECT_EQ(read_hidraw(pair[0], 64, std::nullopt, wake[0]), report);

  // Nothing within the limit, then a wake-up without a limit: both end empty.
  EXPECT_EQ(read_hidraw(pair[0], 64, 20ms, wake[0]), Bytes{});
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  EXPECT_EQ(read_hidraw(pair[0], 64, std::nullopt, wake[0]), Bytes{});
  waker.join();

  ::close(pair[1]);
  const auto gone = read_hidraw(pair[0], 64, std::nullopt, -1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "the device is no longer there");
  for (int fd : {pair[0], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace hub::platform::hid
