// The five simulated packing checks on a 1280x720 station snapshot, each as a whole run
// (base64, JPEG decode, cut to 320 across, the check) and as the check alone on the cut
// picture, against the decode alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/detect/jpeg_frame.hpp"
#include "core/detect/simulation_engine.hpp"
#include "core/platform/base64.hpp"

namespace {

using hub::vision::AnalysisFrame;

// Builds one synthetic station picture and times the stages that a packing check goes through.
// fill paints the scene one rectangle after another, clipped at the right and bottom edges, and
// the result is encoded once to JPEG and base64 and shared by the benchmarks. BM_DecodeOnly and
// BM_SimulateCheck start from that text, so the first shows how much of the second is decoding.
// BM_CheckOnWorkingImage does the decoding and reduction before its loop and times run_check
// alone.
void fill(AnalysisFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
          std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t yy = y; yy < y + h && yy < f.height; ++yy) {
    for (std::uint32_t xx = x; xx < x + w && xx < f.width; ++xx) {
      // Three bytes per pixel, row by row: x = 2, y = 1 in a 1280 wide frame starts at byte (1280
      // + 2) * 3 = 3846. The cast makes the product size_t.
      std::uint8_t* p = &f.rgb[(static_cast<std::size_t>(yy) * f.width + xx) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

// A packing table with a sealed, labelled box, a barcoded item and a few loose items.
const std::string& snapshot_base64() {
  static const std::string text = [] {
    AnalysisFrame f;
    f.width = 1280;
    f.height = 720;
    f.rgb.assign(static_cast<std::size_t>(f.width) * f.height * 3, 190);
    // Later rectangles cover earlier ones, so the order counts. The box spans x 160 to 1120 and y
    // 120 to 600, and the flap fills it from 330 down to the same bottom edge.
    fill(f, 160, 120, 960, 480, 200, 170, 130);  // box
    fill(f, 160, 330, 960, 270, 150, 120, 80);   // lower flap: the seam at 330
    // Reaches from y 160 to 340 and so lies across the seam for its last 10 rows; painted before
    // the flap, it would lose them.
    fill(f, 700, 160, 300, 180, 250, 250, 250);  // label
    fill(f, 220, 180, 240, 120, 30, 30, 30);     // barcoded item
    // Thirteen light bars, at x = 236, 252 and so on to 428, each 8 wide with 8 dark pixels
    // between, all inside the dark item.
    for (std::uint32_t x = 236; x < 444; x += 16) fill(f, x, 196, 8, 88, 240, 240, 240);
    // Four items at x = 40, 340, 640 and 940. They start at y 640, below the box's edge at 600, so
    // they stand apart from it.
    for (std::uint32_t i = 0; i < 4; ++i) fill(f, 40 + i * 300, 640, 80, 60, 40, 60, 90);
    const auto jpeg = hub::vision::encode_jpeg_frame(f);
    return hub::platform::base64_encode(
        std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
  }();
  return text;
}

void BM_DecodeOnly(benchmark::State& state) {
  const std::string& image = snapshot_base64();
  for (auto _ : state) {
    const auto bytes = hub::platform::base64_decode_strict(image);
    // The decoder takes bytes as a vector, so this copy is part of the measured time.
    const std::vector<std::uint8_t> jpeg(bytes->begin(), bytes->end());
    auto frame = hub::vision::decode_jpeg_frame(jpeg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_SimulateCheck(benchmark::State& state, const char* check) {
  // Created once per benchmark call, so every iteration of the loop works on the same shared
  // state.
  auto shared = hub::vision::init_shared_simulation_state();
  // The raw strings join around the name into, for "seal",
  // {"check":"seal","expected":{"total_qty":6}}.
  const hub::vision::InferenceRequest request{
      snapshot_base64(), std::string(R"({"check":")") + check + R"(","expected":{"total_qty":6}})"};
  for (auto _ : state) {
    auto outcome = hub::vision::simulate_check(*shared, request);
    // A check that fails early would look fast, so anything but "ok" stops the benchmark with its
    // message.
    if (outcome.status != "ok") {
      state.SkipWithError(outcome.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK_CAPTURE(BM_SimulateCheck, count, "count")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimulateCheck, match, "match")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimulateCheck, seal, "seal")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimulateCheck, label, "label")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimulateCheck, anomaly, "anomaly")->Unit(benchmark::kMillisecond);

void BM_CheckOnWorkingImage(benchmark::State& state, const char* check) {
  auto shared = hub::vision::init_shared_simulation_state();
  const auto bytes = hub::platform::base64_decode_strict(snapshot_base64());
  const std::vector<std::uint8_t> jpeg(bytes->begin(), bytes->end());
  auto decoded = hub::vision::decode_jpeg_frame(jpeg, std::chrono::system_clock::now());
  // The decoded frame is moved in, as the full-size picture is not needed afterwards.
  const auto image = hub::vision::working_image(std::move(*decoded));
  // The same check name and quantity of 6 as in the request of BM_SimulateCheck, so the two
  // timings can be set side by side.
  const hub::vision::CheckPlan plan{check, 6};
  for (auto _ : state) {
    auto outcome = hub::vision::run_check(*shared, plan, image);
    benchmark::DoNotOptimize(outcome);
  }
}
// Reported in microseconds, whereas the whole runs above are in milliseconds; mind the unit when
// comparing.
BENCHMARK_CAPTURE(BM_CheckOnWorkingImage, count, "count")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckOnWorkingImage, match, "match")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckOnWorkingImage, seal, "seal")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckOnWorkingImage, label, "label")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckOnWorkingImage, anomaly, "anomaly")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
