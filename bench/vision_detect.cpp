// One intrusion detection on a 1280×720 frame with a model of YOLOX-Nano's size, against
// OpenCV's own blobFromImage + forward() on the same model and frame; and how many cameras at
// 5 fps one model serves. OpenCV's thread count is set once here, the same for both:
// HUB_BENCH_CV_THREADS (default 1, one core as on a busy station PC).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <random>
#include <string>

#include "core/detect/yolox_pipeline.hpp"
#include "testing/yolox_models.hpp"

namespace {

using hub::vision::AnalysisFrame;

const bool kOpenCvThreads = [] {
  const char* n = std::getenv("HUB_BENCH_CV_THREADS");
  cv::setNumThreads(n != nullptr ? std::atoi(n) : 1);
  return true;
}();

// A noisy picture, so neither side meets a trivially flat frame.
const AnalysisFrame& camera_frame() {
  static const AnalysisFrame frame = [] {
    AnalysisFrame f;
    f.width = 1280;
    f.height = 720;
    f.rgb.resize(std::size_t{f.width} * f.height * 3);
    std::mt19937 rng(11);
    for (auto& b : f.rgb) b = static_cast<std::uint8_t>(rng());
    return f;
  }();
  return frame;
}

void BM_Detect(benchmark::State& state) {
  auto backend =
      hub::vision::make_yolox_backend(hub::testing::yolox_test_model_bytes("nano_sized.onnx"));
  if (!backend) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  const AnalysisFrame& frame = camera_frame();
  std::size_t found = 0;
  for (auto _ : state) {
    auto got = (*backend)->detect(frame);
    if (!got) {
      state.SkipWithError(got.error().c_str());
      return;
    }
    found = got->size();
    benchmark::DoNotOptimize(got->data());
  }
  state.counters["detections"] = static_cast<double>(found);
  // Runs per second / 5 = cameras at 5 fps that the one model keeps up with.
  state.counters["cameras_at_5fps"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 5.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenCvBlobForward(benchmark::State& state) {
  std::string bytes = hub::testing::yolox_test_model_bytes("nano_sized.onnx");
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const AnalysisFrame& frame = camera_frame();
  cv::Mat image(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_8UC3,
                const_cast<std::uint8_t*>(frame.rgb.data()));
  for (auto _ : state) {
    cv::Mat blob =
        cv::dnn::blobFromImage(image, 1.0 / 255.0, cv::Size(416, 416), cv::Scalar(), false, false);
    net.setInput(blob);
    cv::Mat out = net.forward();
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_OpenCvBlobForward)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What detect adds around forward(): letterbox, row decoding and post-processing.
void BM_LetterboxAndPostprocess(benchmark::State& state) {
  const AnalysisFrame& frame = camera_frame();
  std::vector<float> canvas(3 * std::size_t{hub::vision::kYoloxInputSize} *
                            hub::vision::kYoloxInputSize);
  std::vector<float> out(hub::vision::kYoloxAnchors * hub::vision::kYoloxRowWidth, 0.0F);
  for (auto _ : state) {
    auto lb = hub::vision::yolox_letterbox(frame, hub::vision::kYoloxInputSize, canvas.data());
    auto rows = hub::vision::decode_yolox_rows(out.data(), hub::vision::kYoloxAnchors,
                                               hub::vision::kYoloxInputSize);
    auto found = hub::vision::yolox_postprocess(rows, lb.r, frame.width, frame.height,
                                                hub::vision::kYoloxScoreThreshold);
    benchmark::DoNotOptimize(found.data());
    benchmark::DoNotOptimize(canvas.data());
  }
}
BENCHMARK(BM_LetterboxAndPostprocess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
