// One check-plan pass of five plans judged locally from recorded frames, against the bare cost
// of extracting the same five frames with ffmpeg alone (pass/bare is the hub's overhead: the
// cloud requests, the base64 and the simulation).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/rfc3339.hpp"
#include "core/recording/check_plans.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/segment_name.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub;
using namespace std::chrono_literals;
using nlohmann::json;

// The recorded segment, fake cloud and client that both benchmarks share. The client's initializer
// uses `fake` and `runtime`, so those two must stay declared above it.
struct Setup {
  testing::TempDir dir;
  testing::FakeCloud fake;
  rt::Runtime runtime{2, 4};
  base::CratescopeSection section = base::default_cratescope_section();
  std::shared_ptr<recording::CratescopeState> state = recording::new_cratescope_state();
  recording::CratescopeClient client = recording::new_cratescope_client(
      fake.base_url(), base::Secret("bench-key"), "org-1", "hub-1",
      platform::http::Client::create_trusting_only(fake.ca_pem()), runtime.blocking_pool());
  recording::SysTime start;
  fs::path segment;
  // Never reset, so it is both the next free id and the number of plans queued since the process
  // began.
  int next_plan = 0;

  Setup() {
    section.camera_id = "cam-1";
    section.segments_dir = dir.path().string();
    fake.put_rows("pack_cameras", json::array({{{"id", "cam-1"}, {"station_id", "st-1"}}}));
    fake.create_table("pack_video_check_plans");
    fake.create_table("pack_video_events");
    // Thirty seconds back with a ten-second recording puts the segment's end twenty seconds in the
    // past. Whole seconds keep the plan times at exact offsets into it.
    start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 30s;
    segment = dir.path() / testing::local_segment_name(start);
    // At 25 frames per second, `-g 25` puts keyframes at most one second apart, so seeking to a
    // frame decodes little.
    const auto made = rt::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                                       "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-t", "10",
                                       "-c:v", "libx264", "-g", "25", "-y", segment.string()},
                                      std::chrono::seconds(120));
    // Neither benchmark has any input without the segment, and no benchmark state is at hand here
    // to report through.
    if (!made || !made->status.success()) std::abort();
    // The modification time is moved to the recording's end, since the encoder leaves the moment
    // it finished, some thirty seconds after `start`. UTIME_OMIT leaves the access time alone.
    const auto written = std::chrono::system_clock::to_time_t(start + 10s);
    const timespec times[2] = {{0, UTIME_OMIT}, {written, 0}};
    ::utimensat(AT_FDCWD, segment.c_str(), times, 0);
  }

  // Five pending "anomaly" plans at 1..5 s into the segment, with fresh ids.
  void queue_plans() {
    json rows = json::array();
    for (int i = 1; i <= 5; ++i) {
      // A new id for every plan keeps a later pass from queueing one that was already concluded.
      rows.push_back({{"id", "plan-" + std::to_string(next_plan++)},
                      {"window_id", "w-1"},
                      {"organization_id", "org-1"},
                      {"station_id", "st-1"},
                      {"check_kind", "anomaly"},
                      {"trigger_point", "after_pack"},
                      {"expected", json::object()},
                      {"created_at", base::rfc3339_utc(start + std::chrono::seconds(i))},
                      {"status", "pending"}});
    }
    fake.put_rows("pack_video_check_plans", rows);
  }
};

// Built on first use and kept, so the encoding happens once, outside the timed loops, even though
// the library may call a benchmark function several times while choosing its iteration count.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_CheckPassFivePlans(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // Queueing is left out of the time, so only the pass itself is measured.
    state.PauseTiming();
    s.queue_plans();
    state.ResumeTiming();
    s.runtime.block_on(recording::run_check_plans(s.client, s.section, *s.state, s.dir.path()));
  }
  // Both sides count from the start of the process, not from this call: after three passes the ids
  // run from plan-0 to plan-14 and 15 events are expected, one for each plan.
  const json events = s.fake.rows("pack_video_events");
  if (events.size() != static_cast<std::size_t>(s.next_plan)) {
    state.SkipWithError("not every plan was concluded");
  }
}

void BM_BareFfmpegFiveFrames(benchmark::State& state) {
  Setup& s = setup();
  const fs::path out = s.dir.path() / "bare.jpg";
  for (auto _ : state) {
    for (int i = 1; i <= 5; ++i) {
      // `-ss` before `-i` seeks in the input rather than decoding from the beginning. The offsets
      // 1 to 5 are those of the queued plans, and `-y` lets each frame overwrite the last.
      const auto r = rt::run_capture(
          {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", std::to_string(i) + ".000",
           "-i", s.segment.string(), "-frames:v", "1", "-q:v", "3", out.string()},
          std::chrono::seconds(60));
      if (!r || !r->status.success()) state.SkipWithError("ffmpeg failed");
    }
  }
}

// Real time, because ffmpeg runs as a child process whose CPU time the benchmark's own thread
// would not show.
BENCHMARK(BM_CheckPassFivePlans)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFfmpegFiveFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
