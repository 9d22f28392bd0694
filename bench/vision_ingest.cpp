// The vision ring recording of four RTSP cameras for 30 s through the ingest supervisors
// against the same ffmpeg commands run alone at the same time in a second process (CPU per
// camera, hub plus ffmpeg children, three rounds), and the ONVIF profile scan per MB of reply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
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

// The four cameras of `cams` through the ingest supervisors for kRecordFor: CPU per camera of
// this process and of its ffmpeg children.
double supervised_cpu(Cameras& cams, benchmark::State& state) {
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
  return (own + kids) / kCameras;
}

// The same ffmpeg commands run alone for kRecordFor: their CPU per camera.
double ffmpeg_alone_cpu(Cameras& cams) {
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
  return (cpu_seconds(RUSAGE_CHILDREN) - kids0) / kCameras;
}

constexpr const char* kAloneFlag = "--ffmpeg-alone";

// Each round runs the supervisors here and, at the same time, the same commands alone in a
// second process of this program with four cameras of its own, so that both meet the same
// load of the shared machine; the ratio of the two is the figure.
void BM_FourCamerasThroughTheSupervisorsBesideFfmpegAlone(benchmark::State& state) {
  std::vector<double> ratios;
  for (auto _ : state) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    FILE* alone = ::popen((self + " " + kAloneFlag).c_str(), "r");
    if (alone == nullptr) {
      state.SkipWithError("the reference did not start");
      return;
    }
    Cameras cams;
    const double supervised = supervised_cpu(cams, state);
    double reference = 0;
    const bool read = std::fscanf(alone, "%lf", &reference) == 1;
    ::pclose(alone);
    if (!read || reference <= 0) {
      state.SkipWithError("the reference gave no figure");
      return;
    }
    ratios.push_back(supervised / reference);
    state.counters["total_cpu_s_per_camera"] = supervised;
    state.counters["alone_cpu_s_per_camera"] = reference;
    state.counters["segments"] = static_cast<double>(cams.segments());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
}

BENCHMARK(BM_FourCamerasThroughTheSupervisorsBesideFfmpegAlone)
    ->Iterations(3)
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

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kAloneFlag) {
    Cameras cams;
    std::printf("%.6f\n", ffmpeg_alone_cpu(cams));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
