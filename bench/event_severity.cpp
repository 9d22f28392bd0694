// The severity of one detector observation against a schedule of 10 closed windows and 20
// exemption periods, beside one bare zone conversion of the same instants; both count the heap
// allocations they make per call.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/vision/warehouse_schedule.hpp"

namespace {

// Counts for the whole process, so a single value means little; the benchmarks use only the
// difference between two reads.
std::atomic<std::uint64_t> g_allocations{0};

// Goes to malloc, since a new expression here would call itself through the replaced operator
// below. A request for 0 bytes becomes 1, because malloc(0) may return null and that would be
// taken for exhausted memory.
void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replacements of the global operators have to stand outside the unnamed namespace.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// Counts on its own instead of calling counted_alloc: failure has to come back as null, and a
// throw out of a noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
// Every replaced new takes its memory from malloc, so each delete form has to give it back with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using hub::vision::ScheduleInstant;
constexpr const char* kZone = "America/New_York";

// Ten windows over the week, some past midnight; twenty exemptions of two hours in May 2024.
const hub::vision::WarehouseSchedule& schedule() {
  static const hub::vision::WarehouseSchedule s = [] {
    nlohmann::json windows = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
      // For i = 1 this gives 137 % 24 = 17 and an end of (17 + 9) % 24 = 2, so the window is 17:15
      // to 2:45 and crosses midnight; i = 0 gives 0:15 to 9:45, within one day.
      const int start = (i * 137) % 24;
      const int end = (start + 9) % 24;
      char from[8];
      char to[8];
      std::snprintf(from, sizeof from, "%d:15", start);
      std::snprintf(to, sizeof to, "%d:45", end);
      windows.push_back({{"days", {i % 7, (i + 3) % 7}}, {"start", from}, {"end", to}});
    }
    nlohmann::json exemptions = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
      char from[32];
      char to[32];
      // i + 1 gives the days 01 to 20, and the two ends use different spellings of a zero UTC
      // offset.
      std::snprintf(from, sizeof from, "2024-05-%02dT10:00:00Z", i + 1);
      std::snprintf(to, sizeof to, "2024-05-%02dT12:00:00-00:00", i + 1);
      exemptions.push_back({{"from", from}, {"to", to}});
    }
    return hub::vision::parse_warehouse_schedule(windows, exemptions, kZone);
  }();
  return s;
}

// 256 instants spread over May 2024, 2 h 47 min 13 s apart.
const std::vector<ScheduleInstant>& instants() {
  static const std::vector<ScheduleInstant> v = [] {
    std::vector<ScheduleInstant> out;
    // The last instant is 255 * 10033 s after the base, on 30 May, so the walk also covers days
    // after the last exemption.
    const ScheduleInstant base = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
    for (int i = 0; i < 256; ++i) out.push_back(base + std::chrono::seconds(i * 10033));
    return out;
  }();
  return v;
}

// The length has to stay a power of two, as the benchmark picks an entry with i & 3.
constexpr std::array<std::string_view, 4> kDetectors = {"dock_door_open", "intrusion",
                                                        "camera_offline", "camera_occlusion"};

// Call it after the timing loop, with `before` read just ahead of that loop; whatever is allocated
// between the two reads is spread over the iterations.
void report_allocations(benchmark::State& state, std::uint64_t before) {
  const auto calls = static_cast<double>(state.iterations());
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) / calls;
}

void BM_EventSeverity(benchmark::State& state) {
  const auto& s = schedule();
  const auto& at = instants();
  // A schedule with fewer entries would be measured as if it were the full one.
  if (s.closed_windows.size() != 10 || s.exemptions.size() != 20 ||
      hub::vision::schedule_zone_name(s) != kZone) {
    state.SkipWithError("the schedule did not parse whole");
    return;
  }
  // One call ahead of the first counter read keeps one-time setup out of both the time and the
  // count.
  benchmark::DoNotOptimize(hub::vision::event_severity("intrusion", true, s, at[0]));
  std::size_t i = 0;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // The pattern repeats every 256 calls: i = 6 and i = 262 both take "camera_offline", true and
    // at[6].
    const auto v = hub::vision::event_severity(kDetectors[i & 3], (i & 4) != 0, s, at[i & 255]);
    benchmark::DoNotOptimize(v);
    ++i;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_EventSeverity);

void BM_BareZoneConversion(benchmark::State& state) {
  // Looked up once, so the loop measures the conversion without the search by name.
  const date::time_zone* zone = date::locate_zone(kZone);
  const auto& at = instants();
  benchmark::DoNotOptimize(date::make_zoned(zone, at[0]).get_local_time());
  std::size_t i = 0;
  const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const auto local = date::make_zoned(zone, at[i & 255]).get_local_time();
    benchmark::DoNotOptimize(local);
    ++i;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_BareZoneConversion);

}  // namespace

BENCHMARK_MAIN();
