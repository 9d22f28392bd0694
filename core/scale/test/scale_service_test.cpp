#include "core/scale/scale_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/scale/test/scale_fixture.hpp"
#include "testing/pty_pair.hpp"

namespace hub::scale::test {
namespace {

using hub::testing::PtyPair;

class ScaleStreams : public ScaleHub {
 protected:
  void start(const base::ScaleEntry& entry) {
    auto started = runtime().block_on(service_.start_stream(entry));
    ASSERT_TRUE(started) << started.error().display_text();
  }

  PtyPair one_;
  PtyPair two_;
};

TEST_F(ScaleStreams, StopCountsDownAndReleasesAtTheLast) {
  service_.stop_stream("s1");  // nothing started yet
  EXPECT_EQ(service_.stream_starts("s1"), 0u);
  start(serial_entry("s1", one_.slave_path()));
  start(serial_entry("s1", one_.slave_path()));
  start(serial_entry("s2", two_.slave_path()));

  // Ids compare exactly.
  service_.stop_stream("S1");
  service_.stop_stream("s1 ");
  service_.stop_stream("");
  EXPECT_EQ(service_.stream_starts("s1"), 2u);

  service_.stop_stream("s1");
  EXPECT_EQ(service_.stream_starts("s1"), 1u);
  EXPECT_TRUE(service_.is_open("s1"));
  service_.stop_stream("s1");
  EXPECT_EQ(service_.stream_starts("s1"), 0u);
  EXPECT_FALSE(service_.is_open("s1"));
  service_.stop_stream("s1");
  EXPECT_EQ(service_.stream_starts("s2"), 1u);
  EXPECT_TRUE(service_.is_open("s2"));
}

// A read of settings not saved (the setup page's probe) goes through the engine like any other:
// an open scale of that id answers with its own settings, else the scale opens for the read only.
TEST_F(ScaleStreams, ReadOnceOfAnUnsavedEntryJoinsAnOpenScaleElseOpensItForTheRead) {
  auto keeper = runtime().block_on(service_.subscribe(serial_entry("s1", one_.slave_path())));
  ASSERT_TRUE(keeper) << keeper.error().display_text();
  ASSERT_TRUE(one_.send("ST,GS,+0002.00kg\r\n"));
  auto probed = runtime().block_on(
      service_.read_once(serial_entry("s1", "/nonexistent/port", " bogus "), kHangLimit));
  ASSERT_TRUE(probed) << probed.error().display_text();
  EXPECT_EQ(*probed, (ScaleReading{2000, "kg", true}));
  EXPECT_EQ(service_.latest_reading("s1"), *probed);
  EXPECT_EQ(service_.status_text("s1"), std::nullopt);

  auto missing = runtime().block_on(
      service_.read_once(serial_entry("s2", "/nonexistent/port"), std::chrono::milliseconds(0)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ScaleReadError::Kind::Failed);
  EXPECT_TRUE(missing.error().text.starts_with("电子秤无响应（可能已拔出或被其他程序占用："))
      << missing.error().text;
  EXPECT_FALSE(service_.is_open("s2"));
}

// ---------------------------------------------------------------- read_once

TEST_F(ScaleStreams, ReadOnceOfASilentScaleIsNoResponseAndClosesIt) {
  const auto start_time = std::chrono::steady_clock::now();
  auto r = runtime().block_on(service_.read_once(serial_entry("s", one_.slave_path()), 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ScaleReadError::no_response());
  EXPECT_EQ(r.error().display_text(), "电子秤没有回应：请确认秤已开机、线已插好，再重试");
  EXPECT_FALSE(service_.is_open("s"));
}

TEST_F(ScaleStreams, ReadOnceGivesTheHeldReadingAtOnceAndLeavesTheScaleOpen) {
  start(serial_entry("s", one_.slave_path()));
  ASSERT_TRUE(one_.send("ST,GS,+0002.00kg\r\n"));
  (void)next_event();
  auto r = runtime().block_on(service_.read_once(serial_entry("s", one_.slave_path()), 0ms));
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_EQ(*r, (ScaleReading{2000, "kg", true}));
  EXPECT_TRUE(service_.is_open("s"));
}

TEST_F(ScaleStreams, ReadOnceWaitsForTheFirstReading) {
  std::thread device([&] {
    std::this_thread::sleep_for(100ms);
    one_.send("ST,GS,+0000.25kg\r\n");
  });
  auto r = runtime().block_on(service_.read_once(serial_entry("s", one_.slave_path()), kHangLimit));
  device.join();
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_EQ(*r, (ScaleReading{250, "kg", true}));
}

}  // namespace
}  // namespace hub::scale::test
