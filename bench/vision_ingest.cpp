// The vision ring recording of four RTSP cameras for 30 s through the ingest supervisors
// against the same ffmpeg commands run alone (CPU per camera, hub plus ffmpeg children), and
// the ONVIF profile scan per MB of reply.
#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "bench/child_cpu.hpp"
#include "core/camera/ingest_supervisor.hpp"
#include "core/camera/onvif.hpp"
#include "core/camera/ring_command.hpp"
#include "core/recording/segments.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::bench::cpu_seconds;
using namespace hub::vision;

constexpr int kCameras = 4;
constexpr auto kRecordFor = 30s;

// Four RTSP test cameras, each a "generic_rtsp" source recorded into one temp ring.
struct Cameras {
  hub::testing::TempHome home;
  fs::path ring = home.root() / "vision-ring";
  hub::rt::Runtime runtime{1, 1};
  std::vector<std::unique_ptr<hub::testing::RtspTestServer>> servers;
  std::vector<IngestSource> sources;

  Cameras() {
    for (int i = 0; i < kCameras; ++i) {
      servers.push_back(std::make_unique<hub::testing::RtspTestServer>(runtime.executor()));
      IngestSource s;
      s.id = "cam-" + std::to_string(i);
      s.source_type = "direct_rtsp";
      s.adapter_code = "generic_rtsp";
      s.source_ref = servers.back()->address();
      sources.push_back(std::move(s));
    }
  }
  std::size_t segments() const {
    std::size_t n = 0;
    for (const auto& s : sources) n += hub::recording::list_segments(camera_dir(ring, s.id)).size();
    return n;
  }
};

void BM_FourCamerasThroughTheSupervisors(benchmark::State& state) {
  for (auto _ : state) {
    Cameras cams;
    const fs::path& ring = cams.ring;
    const double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
    {
      hub::rt::Runtime runtime(2, 2);
      IngestIo io;
      io.pool = &runtime.blocking_pool();
      auto ingest = std::make_shared<IngestState>(RingSettings{ring, 600, 60}, true, false);
      std::vector<StopFlag> stops;
      std::vector<hub::rt::Task> tasks;
      for (const auto& s : cams.sources) {
        stops.push_back(std::make_shared<std::atomic<bool>>(false));
        tasks.push_back(hub::rt::spawn(
            runtime.executor(),
            run_ingest_supervisor(s, ring, 600, 60, ingest,
                                  new_source_status(s, camera_dir(ring, s.id)), stops.back(), io)));
      }
      std::this_thread::sleep_for(kRecordFor);
      for (auto& stop : stops) stop->store(true);
      for (auto& t : tasks) {
        while (!t.is_finished()) std::this_thread::sleep_for(10ms);
      }
      runtime.stop();
    }
    const double own = cpu_seconds(RUSAGE_SELF) - self0;
    const double kids = cpu_seconds(RUSAGE_CHILDREN) - kids0;
    state.counters["own_cpu_s_per_camera"] = own / kCameras;
    state.counters["ffmpeg_cpu_s_per_camera"] = kids / kCameras;
    state.counters["total_cpu_s_per_camera"] = (own + kids) / kCameras;
    state.counters["segments"] = static_cast<double>(cams.segments());
  }
}

void BM_FourCamerasFfmpegAlone(benchmark::State& state) {
  for (auto _ : state) {
    Cameras cams;
    hub::rt::Runtime& runtime = cams.runtime;
    const double kids0 = cpu_seconds(RUSAGE_CHILDREN);
    {
      std::vector<hub::rt::Process> children;
      for (const auto& s : cams.sources) {
        const fs::path dir = camera_dir(cams.ring, s.id);
        fs::create_directories(dir);
        auto method = hub::vision::source_adapter_for(s.adapter_code, false);
        auto args = build_ingest_command(*method, s, dir, 60);
        hub::rt::ProcessOptions o;
        o.argv = {"/usr/bin/ffmpeg"};
        o.argv.insert(o.argv.end(), args->begin(), args->end());
        o.err = hub::rt::Stdio::Null;
        children.push_back(std::move(*hub::rt::Process::spawn(runtime.executor(), o)));
      }
      std::this_thread::sleep_for(kRecordFor);
      for (auto& c : children) (void)runtime.block_on(c.stop(5s));
    }
    state.counters["ffmpeg_cpu_s_per_camera"] = (cpu_seconds(RUSAGE_CHILDREN) - kids0) / kCameras;
    state.counters["segments"] = static_cast<double>(cams.segments());
  }
}

BENCHMARK(BM_FourCamerasFfmpegAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FourCamerasThroughTheSupervisors)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A GetProfiles reply of about `mb` MB of profiles.
std::string profiles_reply(std::size_t mb) {
  std::string out = "<trt:GetProfilesResponse>";
  for (int i = 0; out.size() < mb << 20; ++i) {
    out += "<trt:Profiles token=\"p" + std::to_string(i) +
           "\" fixed=\"true\"><tt:Name>profile</tt:Name><tt:VideoSourceConfiguration token=\"v\">"
           "<tt:SourceToken>src" +
           std::to_string(i % 4) +
           "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"/>"
           "</tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"e\">"
           "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width>"
           "<tt:Height>1080</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>"
           "</tt:VideoEncoderConfiguration></trt:Profiles>";
  }
  return out + "</trt:GetProfilesResponse>";
}

void BM_ParseOnvifProfiles(benchmark::State& state) {
  const std::string reply = profiles_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_onvif_profiles(reply));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

BENCHMARK(BM_ParseOnvifProfiles)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
