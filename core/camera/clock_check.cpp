/*
 * Asks a camera over ONVIF for its UTC time and works out how far that is from the hub's clock.
 * One check builds a SOAP request without a login header, parses the reply, stamps it with the
 * hub's time, stores the result in the registry and then hands it to the sink if one is set. The
 * loop repeats that check until the stop flag is set; a failed check leaves the wait until the
 * next one unchanged.
 */
#include "core/camera/clock_check.hpp"

#include "core/base/log.hpp"
#include "core/camera/onvif.hpp"

namespace hub::vision {

namespace {

using namespace std::chrono;

spdlog::logger& lg() { return log::get("vision_ingest"); }

constexpr auto kStep = milliseconds(500);
constexpr auto kEvery = seconds(3600);

}  // namespace

std::optional<WallTime> parse_utc_datetime(std::string_view reply) {
  // Searching from this name on skips any date that stands earlier in the reply, such as the
  // device's local time.
  const auto at = reply.find("UTCDateTime");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = reply.substr(at);
  std::int32_t v[6];
  const char* names[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
  for (int i = 0; i < 6; ++i) {
    const auto n = xml_element_int(rest, names[i]);
    if (!n) return std::nullopt;
    v[i] = static_cast<std::int32_t>(*n);
  }
  // These bounds are tested before the casts because chrono's month and day hold small unsigned
  // values, so a month of 257 could otherwise turn into a valid one.
  if (v[0] < -32767 || v[0] > 32767 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31) {
    return std::nullopt;
  }
  const year_month_day ymd{year(v[0]), month(static_cast<unsigned>(v[1])),
                           day(static_cast<unsigned>(v[2]))};
  // ok() also rejects days that the month lacks, such as 31 April.
  if (!ymd.ok() || v[3] < 0 || v[3] > 23 || v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 59) {
    return std::nullopt;
  }
  return sys_days(ymd) + hours(v[3]) + minutes(v[4]) + seconds(v[5]);
}

// The check passes the device's time as a, so a device 1.5 s ahead gives 1500 and one behind gives
// a negative number.
std::int64_t clock_offset_ms(WallTime a, WallTime b) {
  return duration_cast<milliseconds>(a - b).count();
}

boost::asio::awaitable<void> onvif_clock_check_once(const IngestSource& source, IngestState& state,
                                                    const IngestIo& io) {
  const auto base = onvif_base_url(source);
  if (!base) co_return;
  std::string url = *base;
  while (url.ends_with('/')) url.pop_back();
  url += "/onvif/device_service";
  const std::string envelope = soap_envelope(get_system_date_and_time_body(), std::nullopt);
  auto reply = co_await onvif_soap_request(url, envelope, io);
  if (!reply) {
    lg().warn("vision ingest: 源 {} 对时读取失败（下轮再试）：{}", source.id, reply.error());
    co_return;
  }
  const auto device_time = parse_utc_datetime(*reply);
  if (!device_time) {
    lg().warn("vision ingest: 源 {} 对时读取失败（下轮再试）：{}", source.id,
              "ONVIF 设备返回的时间格式看不懂，无法对时");
    co_return;
  }
  const WallTime now = io.clock->system_now();
  ClockCheckResult result{source.id, clock_offset_ms(*device_time, now), *device_time, now};
  {
    // The block ends the registry lock before the sink is awaited, so the two locks are never held
    // together here.
    auto registry = co_await state.registry.write();
    registry->clock_offsets.insert_or_assign(source.id, result);
  }
  // The read lock lasts until the coroutine ends, so it is still held while the sink runs.
  auto sink = co_await state.clock_sink.read();
  if (*sink) (**sink)(result);
}

boost::asio::awaitable<void> run_onvif_clock_check(IngestSource source, StopFlag stop,
                                                   std::shared_ptr<IngestState> state,
                                                   IngestIo io) {
  if (stop->load()) co_return;
  co_await onvif_clock_check_once(source, *state, io);
  for (;;) {
    // Only sleep is counted: 7200 steps of 500 ms make the hour, and the time a check takes comes
    // on top.
    auto waited = milliseconds(0);
    for (;;) {
      if (stop->load()) co_return;
      co_await io.clock->sleep(kStep);
      waited += kStep;
      if (waited >= kEvery) break;
    }
    if (stop->load()) co_return;
    co_await onvif_clock_check_once(source, *state, io);
  }
}

}  // namespace hub::vision
