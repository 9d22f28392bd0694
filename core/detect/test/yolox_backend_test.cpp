// The backend on generated ONNX graphs with YOLOX's contract (testing/yolox_models.py), each
// loaded into a backend of its own.
#include "core/detect/yolox_backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>

#include "core/detect/yolox_pipeline.hpp"
#include "core/rt/blocking.hpp"
#include "testing/yolox_models.hpp"

namespace hub::vision {
namespace {

using hub::testing::yolox_test_model_bytes;

AnalysisFrame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t value = 0) {
  AnalysisFrame f;
  f.width = w;
  f.height = h;
  f.rgb.assign(std::size_t{w} * h * 3, value);
  return f;
}

std::shared_ptr<DetectionBackend> load(std::string_view model) {
  auto backend = make_yolox_backend(yolox_test_model_bytes(model));
  if (!backend) {
    ADD_FAILURE() << model << ": " << backend.error();
    return nullptr;
  }
  return *backend;
}

struct Expected {
  const char* label;
  float score;
  Bbox bbox;
};

void expect_detections(const std::vector<Detection>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << i;
    EXPECT_NEAR(got[i].score, want[i].score, 1e-6) << i;
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[i].bbox[k], want[i].bbox[k], 1e-5) << i;
  }
}

// The rows planted in planted.onnx, as a 1280×720 frame sees them (canvas picture 416×234).
const Expected kCar{"car", 0.8F, {0.0F, 0.5F, 1.0F, 1.0F}};
const Expected kTruck{"truck", 0.7F, {400.0F / 416, 1.0F, 1.0F, 1.0F}};
const Expected kPerson{"person", 0.3F, {68.0F / 416, 132.0F / 234, 100.0F / 416, 196.0F / 234}};

TEST(YoloxBackend, PlantedRowsComeBackAsTheirDetections) {
  struct Case {
    const char* model;
    std::vector<Expected> want;
  };
  const Case cases[] = {
      {"planted.onnx", {kCar, kTruck, kPerson}},
      // Only the first batch slice is read: the second one's "bus" never shows.
      {"batch2.onnx", {kCar, kTruck, kPerson}},
      // 3,380 rows (strides 8 and 16): the stride-32 cells, the car's among them, are skipped.
      {"fewer_rows.onnx", {kTruck, kPerson}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto backend = load(c.model);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->name(), "yolox_nano_opencv");
    AnalysisFrame frame = solid_frame(1280, 720);
    auto got = backend->detect(frame);
    ASSERT_TRUE(got) << got.error();
    expect_detections(*got, c.want);
    // Nothing is kept between frames: the same frame gives the same answer.
    auto again = backend->detect(frame);
    ASSERT_TRUE(again);
    expect_detections(*again, c.want);
  }
}

TEST(YoloxBackend, RunErrorsAreReportedAndTheModelStaysUsable) {
  auto wrong_width = load("classes84.onnx");
  ASSERT_TRUE(wrong_width);
  for (int i = 0; i < 2; ++i) {
    auto got = wrong_width->detect(solid_frame(640, 480));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "模型输出形状不符：[1, 3549, 84]（期望 [1,N,85]）");
  }

  auto planted = load("planted.onnx");
  ASSERT_TRUE(planted);
  AnalysisFrame empty = solid_frame(0, 0);
  AnalysisFrame short_rgb = solid_frame(640, 480);
  short_rgb.rgb.resize(short_rgb.rgb.size() - 1);
  for (const AnalysisFrame* bad : {&empty, &short_rgb}) {
    auto got = planted->detect(*bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("帧数据无效：")) << got.error();
  }
  auto good = planted->detect(solid_frame(1280, 720));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size(), 3u);
}

TEST(YoloxBackend, LoadFailuresNameTheirStep) {
  std::string whole = yolox_test_model_bytes("planted.onnx");
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated file", yolox_test_model_bytes("truncated.onnx")},
      {"empty file", ""},
      {"not ONNX at all", "hello, this is no model"},
      {"one byte short", whole.substr(0, whole.size() - 1)},
  };
  for (const auto& c : cases) {
    auto backend = make_yolox_backend(c.bytes);
    ASSERT_FALSE(backend) << c.what;
    EXPECT_TRUE(backend.error().starts_with("模型解析失败：")) << c.what << ": " << backend.error();
    EXPECT_GT(backend.error().size(), std::string_view("模型解析失败：").size()) << c.what;
  }
}

// picture.onnx: a "person" the size of a stride-32 cell wherever a cell is bright.
TEST(YoloxBackend, PictureModelFindsABrightBoxWhereItIs) {
  auto backend = load("picture.onnx");
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->detect(solid_frame(1280, 720)).value().empty());

  // White box x 800..1100, y 450..650 in a black 1280×720 frame: the lower right quarter.
  AnalysisFrame f = solid_frame(1280, 720);
  for (std::uint32_t y = 450; y < 650; ++y) {
    std::fill_n(f.rgb.begin() + (std::ptrdiff_t{y} * 1280 + 800) * 3, 300 * 3, 255);
  }
  auto got = backend->detect(f);
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  // A stride-32 cell is 32 canvas pixels: 1/13 of the width, 32/234 of the height.
  const float cell_w = 1.0F / 13;
  const float cell_h = 32.0F / 234;
  for (const Detection& d : *got) {
    EXPECT_EQ(d.label, "person");
    float cx = (d.bbox[0] + d.bbox[2]) * 0.5F;
    float cy = (d.bbox[1] + d.bbox[3]) * 0.5F;
    EXPECT_GE(cx, 0.5F);
    EXPECT_GE(cy, 0.5F);
    EXPECT_GE(cx, 800.0F / 1280 - cell_w / 2);
    EXPECT_LE(cx, 1100.0F / 1280 + cell_w / 2);
    EXPECT_GE(cy, 450.0F / 720 - cell_h / 2);
    EXPECT_LE(cy, 650.0F / 720 + cell_h / 2);
  }
  // The best cell lies wholly inside the box and scores 1 × (1 − 0.5).
  EXPECT_NEAR(got->front().score, 0.5F, 1e-3);
}

// As a caller does it: the job owns the frame and the backend, so a caller that gives up only
// stops waiting.
boost::asio::awaitable<std::size_t> detect_on_pool(std::shared_ptr<DetectionBackend> backend,
                                                   std::shared_ptr<const AnalysisFrame> frame,
                                                   std::thread::id caller) {
  auto job = [backend, frame, caller] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return backend->detect(*frame).value().size();
  };
  auto n = co_await rt::spawn_blocking(inference_pool(), std::move(job));
  co_return n;
}

TEST(InferencePool, RunsADetectionAwayFromTheCallingThread) {
  auto backend = load("planted.onnx");
  ASSERT_TRUE(backend);
  boost::asio::io_context io;
  auto frame = std::make_shared<const AnalysisFrame>(solid_frame(1280, 720));
  auto done = boost::asio::co_spawn(io, detect_on_pool(backend, frame, std::this_thread::get_id()),
                                    boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 3u);
}

}  // namespace
}  // namespace hub::vision
