// Per-frame cost of the camera health detectors (offline, occlusion) and the dock door detector
// at 640 x 360 and 1280 x 720, against the grey conversion alone on the same frames. Two frames
// alternate so that no detector sees a repeated picture and skips its work.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "core/detect/dock_door.hpp"
#include "core/detect/health_detectors.hpp"
#include "testing/synthetic_frames.hpp"

namespace {

using namespace hub::vision;

// A lit gradient with sensor noise, two variants.
std::array<AnalysisFrame, 2> camera_frames(std::uint32_t w, std::uint32_t h) {
  std::array<AnalysisFrame, 2> frames;
  for (std::uint32_t v = 0; v < 2; ++v) {
    auto noise = hub::testing::noise_frame(w, h, 11 + v);
    frames[v] = hub::testing::gray_frame(w, h, [&](std::uint32_t x, std::uint32_t y) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      return static_cast<std::uint8_t>((x * 160 / w + y * 60 / h) + (noise.rgb[i] & 0x1F));
    });
  }
  return frames;
}

void set_labels(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_FrameToGray(benchmark::State& state) {
  const auto frames = camera_frames(state.range(0), state.range(1));
  std::size_t i = 0;
  for (auto _ : state) {
    auto g = frame_to_gray(frames[i++ & 1].rgb, 3);
    benchmark::DoNotOptimize(g.data());
  }
  set_labels(state);
}

template <typename D>
void run_detector(benchmark::State& state, D& detector) {
  const auto frames = camera_frames(state.range(0), state.range(1));
  auto now = std::chrono::system_clock::time_point{};
  std::size_t i = 0;
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    auto obs = detector.evaluate(&frames[i++ & 1], now);
    benchmark::DoNotOptimize(obs.data());
  }
  set_labels(state);
}

void BM_CameraOffline(benchmark::State& state) {
  CameraOfflineDetector d;
  run_detector(state, d);
}

void BM_CameraOcclusion(benchmark::State& state) {
  CameraOcclusionDetector d;
  run_detector(state, d);
}

// A door region of a third of the width and two thirds of the height, the usual dock view.
void BM_DockDoor(benchmark::State& state) {
  DockDoorOpenDetector d;
  d.configure({{"roi", {{"x", 0.3}, {"y", 0.2}, {"w", 0.33}, {"h", 0.66}}},
               {"baseline_blocks", std::vector<double>(kDoorBlocks, 90.0)}});
  run_detector(state, d);
}

void BM_DockDoorWholeFrame(benchmark::State& state) {
  DockDoorOpenDetector d;
  d.configure({{"roi", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}},
               {"baseline_blocks", std::vector<double>(kDoorBlocks, 90.0)}});
  run_detector(state, d);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_FrameToGray)->Apply(sizes);
BENCHMARK(BM_CameraOffline)->Apply(sizes);
BENCHMARK(BM_CameraOcclusion)->Apply(sizes);
BENCHMARK(BM_DockDoor)->Apply(sizes);
BENCHMARK(BM_DockDoorWholeFrame)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
