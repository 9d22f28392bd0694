#include "core/camera/clock_check.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/rt/runtime.hpp"
#include "testing/fake_onvif.hpp"
#include "testing/log_capture.hpp"
#include "testing/socket_util.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::string utc_reply(const std::string& inner, const std::string& after = "") {
  return "<tds:SystemDateAndTime><tt:UTCDateTime>" + inner + "</tt:UTCDateTime>" + after +
         "</tds:SystemDateAndTime>";
}

std::string fields(int y, int mo, int d, int h, int mi, int s) {
  return "<tt:Time><tt:Hour>" + std::to_string(h) + "</tt:Hour><tt:Minute>" + std::to_string(mi) +
         "</tt:Minute><tt:Second>" + std::to_string(s) +
         "</tt:Second></tt:Time><tt:Date><tt:Year>" + std::to_string(y) + "</tt:Year><tt:Month>" +
         std::to_string(mo) + "</tt:Month><tt:Day>" + std::to_string(d) + "</tt:Day></tt:Date>";
}

TEST(ClockCheck, ParseUtcDateTime) {
  const WallTime want = sys_days(year(2024) / 2 / 29) + 23h + 59min + 58s;
  EXPECT_EQ(parse_utc_datetime(utc_reply(fields(2024, 2, 29, 23, 59, 58))), want);
  const std::vector<std::string> bad = {
      utc_reply(fields(2026, 13, 1, 0, 0, 0)),
      utc_reply(fields(2026, 2, 30, 0, 0, 0)),
      utc_reply(fields(2026, 1, 1, 24, 0, 0)),
      utc_reply(fields(2026, 1, 1, 0, 60, 0)),
      "<tt:LocalDateTime>" + fields(2026, 1, 1, 0, 0, 0) + "</tt:LocalDateTime>",
      utc_reply("<tt:Year>x</tt:Year>"),
  };
  for (const auto& b : bad) EXPECT_EQ(parse_utc_datetime(b), std::nullopt) << b;
  // The search runs past the end of UTCDateTime.
  EXPECT_EQ(parse_utc_datetime(utc_reply("<tt:Hour>1</tt:Hour>", fields(2020, 5, 6, 9, 9, 9))),
            sys_days(year(2020) / 5 / 6) + 1h + 9min + 9s);
}

TEST(ClockCheck, OffsetTruncatesTowardZero) {
  const WallTime t = sys_days(year(2026) / 1 / 1);
  EXPECT_EQ(clock_offset_ms(t, t + 1900us), -1);
  EXPECT_EQ(clock_offset_ms(t + 1900us, t), 1);
  EXPECT_EQ(clock_offset_ms(t + 2s, t + 500ms), 1500);
}

class ClockCheckTask : public ::testing::Test {
 protected:
  ClockCheckTask() {
    io_.pool = &pool_;
    io_.clock = &clock_;
    source_.id = "cam-9";
    source_.adapter_code = "generic_onvif_rtsp";
    source_.nvr_host = device_.host();
  }
  ~ClockCheckTask() override {
    stop_->store(true);
    task_.abort();
    runtime_.stop();
  }
  void start() {
    task_ = rt::spawn(runtime_.executor(), run_onvif_clock_check(source_, stop_, state_, io_));
  }
  std::optional<ClockCheckResult> stored() {
    auto reg = state_->registry.write_blocking();
    const auto it = reg->clock_offsets.find("cam-9");
    if (it == reg->clock_offsets.end()) return std::nullopt;
    return it->second;
  }
  // Moves through `seconds` of half-second waits.
  void wait_out(int seconds) {
    for (int i = 0; i < seconds * 2; ++i) {
      clock_.wait_for_sleepers(1);
      clock_.advance(500ms);
    }
  }

  testing::FakeOnvifDevice device_;
  rt::ManualClock clock_;
  boost::asio::thread_pool pool_{2};
  rt::Runtime runtime_{1, pool_};
  IngestIo io_;
  IngestSource source_;
  std::shared_ptr<IngestState> state_ = std::make_shared<IngestState>(RingSettings{}, true, false);
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  rt::Task task_;
};

TEST_F(ClockCheckTask, StoresTheOffsetAndCallsTheSinkEveryHour) {
  const WallTime hub_now = floor<seconds>(clock_.system_now());
  const WallTime device_time = hub_now + 90s;
  const auto ymd = year_month_day(floor<days>(device_time));
  const hh_mm_ss tod(device_time - floor<days>(device_time));
  device_.set_utc(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                  int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()));
  std::vector<ClockCheckResult> seen;
  std::mutex mu;
  *state_->clock_sink.write_blocking() =
      std::make_shared<const ClockSink>([&](const ClockCheckResult& r) {
        const std::lock_guard lock(mu);
        seen.push_back(r);
      });
  start();
  clock_.wait_for_sleepers(1);
  const auto first = stored();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device_time, device_time);
  EXPECT_GT(first->offset_ms, 0);
  EXPECT_LE(first->offset_ms, 90000);
  EXPECT_GT(first->offset_ms, 89000);
  wait_out(3599);
  EXPECT_EQ(device_.http().requests().size(), 1u);
  wait_out(1);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(device_.http().requests().size(), 2u);
  const std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], *first);
  EXPECT_LT(seen[1].offset_ms, 0);  // an hour later on the hub, the device still says the same
}

TEST_F(ClockCheckTask, UnreadableTimeIsLoggedAndNothingStored) {
  hub::testing::LogCapture log("vision_ingest");
  device_.set_date_time_reply(utc_reply(fields(2026, 13, 1, 0, 0, 0)));
  start();
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(log.count("vision ingest: 源 cam-9 对时读取失败（下轮再试）：ONVIF "
                      "设备返回的时间格式看不懂，无法对时"),
            1u);
  EXPECT_FALSE(stored());
}

TEST_F(ClockCheckTask, AnOfflineDeviceIsLoggedOncePerHour) {
  hub::testing::LogCapture log("vision_ingest");
  source_.nvr_host = "127.0.0.1:" + std::to_string(testing::refused_port());
  start();
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(log.count("对时读取失败（下轮再试）：ONVIF 请求失败（设备可能不在线）："), 1u);
  wait_out(1800);
  EXPECT_EQ(log.count("对时读取失败"), 1u);
  wait_out(1800);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(log.count("对时读取失败"), 2u);
  EXPECT_FALSE(stored());
}

TEST_F(ClockCheckTask, StopEndsAWaitWithinHalfASecond) {
  start();
  clock_.wait_for_sleepers(1);
  ASSERT_TRUE(stored());  // no sink installed: the result is still kept
  stop_->store(true);
  clock_.advance(500ms);
  const auto deadline = steady_clock::now() + 10s;
  while (!task_.is_finished() && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(task_.is_finished());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace hub::vision
