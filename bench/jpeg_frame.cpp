// The JPEG work of the frame pump on a 640x360 sub stream: cutting an image that has not ended
// out of a 4 MiB receive buffer (the rescan each 32 KiB read pays until the buffer is
// dropped), against a plain pair search; and decoding one frame, against the 125 ms between
// frames at 8 per second.
#include "core/detect/jpeg_frame.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

namespace {

using hub::vision::AnalysisFrame;
using Bytes = std::vector<std::uint8_t>;

// A noisy picture, so the entropy-coded data is as dense as a camera's.
AnalysisFrame camera_frame() {
  AnalysisFrame f;
  f.width = 640;
  f.height = 360;
  std::mt19937 rng(7);
  f.rgb.resize(std::size_t{f.width} * f.height * 3);
  for (std::size_t i = 0; i < f.rgb.size(); ++i) {
    f.rgb[i] = static_cast<std::uint8_t>((i / 3 % 640) / 3 + rng() % 64);
  }
  return f;
}

// One image start and then 4 MiB of its body again and again, without an end.
Bytes open_image_buffer() {
  const Bytes jpeg = *hub::vision::encode_jpeg_frame(camera_frame());
  const Bytes body(jpeg.begin() + 2, jpeg.end() - 2);
  Bytes buffer = {0xFF, 0xD8};
  while (buffer.size() < (std::size_t{4} << 20))
    buffer.insert(buffer.end(), body.begin(), body.end());
  buffer.resize(std::size_t{4} << 20);
  return buffer;
}

void BM_CutOpenImage(benchmark::State& state) {
  Bytes buffer = open_image_buffer();
  for (auto _ : state) {
    auto image = hub::vision::take_jpeg_frame(buffer);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_CutOpenImage);

void BM_CutOpenImagePairSearch(benchmark::State& state) {
  const Bytes buffer = open_image_buffer();
  static constexpr std::uint8_t eoi[] = {0xFF, 0xD9};
  for (auto _ : state) {
    auto at = std::search(buffer.begin() + 2, buffer.end(), std::begin(eoi), std::end(eoi));
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_CutOpenImagePairSearch);

void BM_DecodeCameraFrame(benchmark::State& state) {
  const Bytes jpeg = *hub::vision::encode_jpeg_frame(camera_frame());
  const auto at = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto frame = hub::vision::decode_jpeg_frame(jpeg, at);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_DecodeCameraFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
