/*
 * Detects objects in RGB frames with a YOLOX network run on the CPU by OpenCV's DNN module.
 * Loading parses the ONNX bytes, fixes the input shape and does one warm-up run; after that a
 * frame passes through letterboxing, the network, row decoding and postprocessing. The network and
 * its input tensor are reused, so a mutex admits one run at a time and an unexpected exception
 * disables that model for good. A backend is a thin handle on such a guarded model: it either has
 * its own or shares the process-wide one, which is loaded on first request. A single-thread pool
 * is offered for running detections away from the caller's thread.
 */
#include "core/detect/yolox_backend.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <optional>

#include "core/base/log.hpp"
#include "core/detect/model_store.hpp"
#include "core/detect/yolox_pipeline.hpp"

namespace hub::vision {

namespace {

constexpr std::string_view kPoisoned = "YOLOX 共享后端锁中毒";
constexpr float kPad = 114.0F / 255.0F;
constexpr float kIouLimit = 0.45F;
// The order must be that of the rows in the network output. For a 416 input the grids are 52, 26
// and 13 cells wide, which gives 2704 + 676 + 169 = 3549 rows.
constexpr std::uint32_t kStrides[] = {8, 16, 32};
constexpr std::size_t kClasses = 80;

spdlog::logger& lg() { return log::get("vision_detectors_ops"); }

// OpenCV's own description, without the file, line and function it adds around it.
std::string engine_message(const cv::Exception& e) { return e.err.empty() ? e.what() : e.err; }

struct YoloxModel {
  cv::dnn::Net net;
  std::uint32_t input_size = kYoloxInputSize;
  cv::Mat input;  // the 1×3×S×S tensor, reused for every run
};

// The one model and its lock; a run that ends by an unexpected exception poisons it for good.
struct GuardedModel {
  // Guards both the flag and the model; hold it for a whole run, since the input tensor is
  // overwritten for each frame.
  std::mutex mu;
  bool poisoned = false;
  YoloxModel model;
};

// Protocol-buffer fields of ModelProto.graph, GraphProto.{initializer, input},
// TensorProto.name and ValueInfoProto.name.
struct PbReader {
  // The part not yet read. It is a view, as are the pieces handed to callbacks, so the model bytes
  // must outlive them.
  std::string_view in;
  // Reads seven bits per byte, lowest group first, until a byte has its top bit clear: AC 02 gives
  // 44 + (2 << 7) = 300. Returns false if the input ends inside the number or ten bytes pass
  // without an end.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
      auto b = static_cast<std::uint8_t>(in.front());
      in.remove_prefix(1);
      v |= std::uint64_t{b & 0x7FU} << shift;
      if ((b & 0x80U) == 0) return true;
    }
    return false;
  }
  // Calls f(field, bytes) for each length-delimited field; skips the others.
  template <typename F>
  bool each(F&& f) {
    // Stops with false at the first malformed field; fields already passed to the callback are not
    // taken back.
    while (!in.empty()) {
      std::uint64_t key = 0;
      std::uint64_t len = 0;
      if (!varint(key)) return false;
      // The low three bits are the wire type and the rest is the field number: key 58 is field 7
      // of type 2, a length-delimited field.
      switch (key & 7U) {
        case 0:
          if (!varint(len)) return false;
          break;
        case 1:
        case 5: {
          std::size_t n = (key & 7U) == 1 ? 8 : 4;
          if (in.size() < n) return false;
          in.remove_prefix(n);
          break;
        }
        case 2:
          // The length comes from the file, so it is compared with what is left before the cut;
          // remove_prefix beyond the end is undefined.
          if (!varint(len) || len > in.size()) return false;
          f(key >> 3, in.substr(0, len));
          in.remove_prefix(len);
          break;
        default:
          return false;
      }
    }
    return true;
  }
};

// Returns an empty string if the field is absent; if it occurs more than once, the last one wins.
std::string pb_string_field(std::string_view msg, std::uint64_t field) {
  std::string out;
  PbReader{msg}.each([&](std::uint64_t f, std::string_view v) {
    if (f == field) out = v;
  });
  return out;
}

// OpenCV names its inputs after the graph's; input 0 is the first that is not an initializer.
std::optional<std::string> onnx_first_input_name(std::string_view model) {
  std::string_view graph;
  PbReader{model}.each([&](std::uint64_t f, std::string_view v) {
    if (f == 7) graph = v;
  });
  // An ONNX graph may list its weights among the inputs as well, so both name lists are collected
  // first and compared afterwards; the two kinds of field may come in either order.
  std::vector<std::string> inputs;
  std::vector<std::string> initializers;
  PbReader{graph}.each([&](std::uint64_t f, std::string_view v) {
    if (f == 11) inputs.push_back(pb_string_field(v, 1));
    if (f == 5) initializers.push_back(pb_string_field(v, 8));
  });
  for (const std::string& name : inputs) {
    if (std::find(initializers.begin(), initializers.end(), name) == initializers.end()) {
      return name;
    }
  }
  return std::nullopt;
}

// Each stage puts its own prefix before the error, so the message tells whether parsing, input
// declaration, backend choice or the first run failed. Only cv::Exception is turned into an error
// here; other exceptions reach the caller.
std::expected<YoloxModel, std::string> build_yolox_plan(std::string_view bytes) {
  YoloxModel m;
  const int s = static_cast<int>(m.input_size);
  try {
    m.net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (m.net.empty()) return std::unexpected(std::string("模型解析失败：") + "empty network");
  } catch (const cv::Exception& e) {
    return std::unexpected("模型解析失败：" + engine_message(e));
  }
  try {
    std::optional<std::string> input = onnx_first_input_name(bytes);
    if (!input)
      return std::unexpected(std::string("模型输入声明失败：") + "the graph has no input");
    // The shape is fixed before the first forward, so the network is planned for exactly the
    // tensor that later runs supply.
    m.net.setInputShape(*input, cv::dnn::MatShape{1, 3, s, s});
    const int dims[] = {1, 3, s, s};
    m.input.create(4, dims, CV_32F);
  } catch (const cv::Exception& e) {
    return std::unexpected("模型输入声明失败：" + engine_message(e));
  }
  try {
    m.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    m.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } catch (const cv::Exception& e) {
    return std::unexpected("模型优化失败：" + engine_message(e));
  }
  // OpenCV plans the graph on its first forward; a warm-up run shows it can run at all.
  try {
    // Padding grey everywhere is what the canvas would hold with no picture on it. A graph that
    // cannot run is thus refused at load time instead of at the first frame.
    m.input.setTo(cv::Scalar(kPad));
    m.net.setInput(m.input);
    cv::Mat warm = m.net.forward();
    (void)warm;
  } catch (const cv::Exception& e) {
    return std::unexpected("模型装载失败：" + engine_message(e));
  }
  return m;
}

std::string shape_text(const cv::Mat& out) {
  std::string t = "[";
  for (int d = 0; d < out.dims; ++d) {
    if (d > 0) t += ", ";
    t += std::to_string(out.size[d]);
  }
  return t + "]";
}

// The caller must hold the model's lock. An OpenCV exception from the network becomes an ordinary
// error and the model stays in use; anything else that is thrown goes up to detect, which poisons
// the model.
std::expected<std::vector<Detection>, std::string> run_yolox(YoloxModel& m,
                                                             const AnalysisFrame& frame) {
  // Widened first: 65536 × 65536 would wrap to 0 in 32 bits.
  const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  // Dividing the buffer size avoids overflow in pixels × 3. A 640×480 frame needs 921600 bytes;
  // with one less, 921599 / 3 = 307199 is below 307200 and the frame is rejected. Surplus bytes
  // are accepted.
  if (pixels == 0 || frame.rgb.size() / 3 < pixels) {
    return std::unexpected(
        fmt::format("帧数据无效：{}×{}，{} 字节", frame.width, frame.height, frame.rgb.size()));
  }
  Letterbox lb = yolox_letterbox(frame, m.input_size, m.input.ptr<float>());
  cv::Mat out;
  try {
    m.net.setInput(m.input);
    out = m.net.forward();
  } catch (const cv::Exception& e) {
    return std::unexpected("推理失败：" + engine_message(e));
  }
  // Must come before the data is read through a float pointer, which would misread other element
  // types.
  if (out.depth() != CV_32F) {
    return std::unexpected(
        fmt::format("输出读取失败：元素类型 {} 不是 32 位浮点", cv::typeToString(out.type())));
  }
  // The batch size is not checked: rows are read from the start of the data, so with a larger
  // batch only the first slice counts.
  if (out.dims != 3 || out.size[2] != static_cast<int>(kYoloxRowWidth)) {
    return std::unexpected("模型输出形状不符：" + shape_text(out) + "（期望 [1,N,85]）");
  }
  // Decoding walks the output as one flat array, which needs memory without gaps between rows.
  if (!out.isContinuous()) out = out.clone();
  std::vector<YoloxRow> rows =
      decode_yolox_rows(out.ptr<float>(), static_cast<std::size_t>(out.size[1]), m.input_size);
  return yolox_postprocess(rows, lb.r, frame.width, frame.height, kYoloxScoreThreshold);
}

class YoloxBackend final : public DetectionBackend {
 public:
  explicit YoloxBackend(std::shared_ptr<GuardedModel> model) : model_(std::move(model)) {}

  std::expected<std::vector<Detection>, std::string> detect(const AnalysisFrame& frame) override {
    // Held until the result is built, so concurrent callers, including those with other handles on
    // the same model, queue here.
    std::lock_guard lock(model_->mu);
    if (model_->poisoned) return std::unexpected(std::string(kPoisoned));
    try {
      return run_yolox(model_->model, frame);
    } catch (...) {
      // The model may be half-way through a run; no later caller may trust it.
      model_->poisoned = true;
      return std::unexpected(std::string(kPoisoned));
    }
  }

  std::string name() const override { return std::string(kYoloxBackendName); }

 private:
  std::shared_ptr<GuardedModel> model_;
};

// A mutex can be neither copied nor moved, so the guarded object is created in place and the model
// moved into it.
std::shared_ptr<GuardedModel> guard(YoloxModel m) {
  auto g = std::make_shared<GuardedModel>();
  g->model = std::move(m);
  return g;
}

std::shared_ptr<GuardedModel> init_shared_yolox_backend() {
  std::expected<YoloxModel, std::string> model = std::unexpected(std::string());
  try {
    std::optional<VerifiedModel> verified = verified_yolox_model(pinned_yolox_digest());
    // No warning here: a missing or refused file has already been dealt with by the store, and
    // only a failed load is logged below.
    if (!verified) return nullptr;
    model = build_yolox_plan(verified->bytes);
  } catch (const std::exception& e) {
    // Out of memory and the like: still one outcome, never a retry by the next caller.
    model = std::unexpected(std::string(e.what()));
  }
  if (!model) {
    lg().warn("vision: YOLOX 模型加载失败（闯入检测不可用）：{}", model.error());
    return nullptr;
  }
  return guard(std::move(*model));
}

float clamp01(float v) {
  // The test must come first, as std::clamp hands a NaN back unchanged. Infinities need no such
  // care and end at 0 or 1.
  if (std::isnan(v)) return 0.0F;  // a NaN box must not reach the JSON or the region test
  return std::clamp(v, 0.0F, 1.0F);
}

float iou(const Bbox& a, const Bbox& b) {
  // Without the floor at 0, boxes apart on both axes would have two negative extents whose product
  // looks like a real overlap.
  float iw = std::max(0.0F, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  float ih = std::max(0.0F, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  float inter = iw * ih;
  auto area = [](const Bbox& x) {
    return std::max(0.0F, x[2] - x[0]) * std::max(0.0F, x[3] - x[1]);
  };
  float uni = area(a) + area(b) - inter;
  // Two boxes without area have a union of 0; returning 0 avoids a NaN from 0 / 0 and means
  // neither suppresses the other.
  return uni > 0.0F ? inter / uni : 0.0F;
}

}  // namespace

// The canvas must have room for 3 × s × s floats, and the frame must have non-zero sides and
// enough bytes; run_yolox checks the frame first.
Letterbox yolox_letterbox(const AnalysisFrame& frame, std::uint32_t s, float* canvas) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  Letterbox lb;
  lb.r = std::min(static_cast<double>(s) / w, static_cast<double>(s) / h);
  // Truncation can give 0 for a very thin frame: 2000×1 at r = 0.208 has a height of 0.208, which
  // is raised to one row.
  lb.drawn_w = std::max<std::uint32_t>(static_cast<std::uint32_t>(lb.r * w), 1);
  lb.drawn_h = std::max<std::uint32_t>(static_cast<std::uint32_t>(lb.r * h), 1);
  lb.drawn_w = std::min(lb.drawn_w, s);
  lb.drawn_h = std::min(lb.drawn_h, s);

  const std::size_t plane = std::size_t{s} * s;
  // The canvas is reused, so all of it is reset; otherwise parts of a previous, larger picture
  // would remain in the padding.
  std::fill(canvas, canvas + 3 * plane, kPad);
  // A byte has only 256 values, so the division is done once per value instead of once per sample.
  std::array<float, 256> unit{};
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<float>(i) / 255.0F;
  // Source byte offset of each drawn column, worked out once per frame.
  std::vector<std::size_t> col(lb.drawn_w);
  for (std::uint32_t x = 0; x < lb.drawn_w; ++x) {
    auto sx = static_cast<std::uint64_t>(x / lb.r);
    col[x] = static_cast<std::size_t>(std::min<std::uint64_t>(w - 1, sx)) * 3;
  }
  const std::uint8_t* rgb = frame.rgb.data();
  for (std::uint32_t y = 0; y < lb.drawn_h; ++y) {
    auto sy = std::min<std::uint64_t>(h - 1, static_cast<std::uint64_t>(y / lb.r));
    const std::uint8_t* src = rgb + sy * w * 3;
    // The three pointers address the same canvas row in the R, G and B planes, turning interleaved
    // bytes into planar floats.
    float* r = canvas + std::size_t{y} * s;
    float* g = r + plane;
    float* b = g + plane;
    for (std::uint32_t x = 0; x < lb.drawn_w; ++x) {
      const std::uint8_t* p = src + col[x];
      r[x] = unit[p[0]];
      g[x] = unit[p[1]];
      b[x] = unit[p[2]];
    }
  }
  return lb;
}

// Row i belongs to the i-th cell, counting along x, then y, then stride. Fewer rows than cells end
// the walk early; rows beyond the last grid are ignored.
std::vector<YoloxRow> decode_yolox_rows(const float* out, std::size_t n, std::uint32_t s) {
  std::vector<YoloxRow> rows;
  rows.reserve(std::min(n, kYoloxAnchors));
  std::size_t i = 0;
  for (std::uint32_t stride : kStrides) {
    const std::uint32_t g = s / stride;
    const auto fs = static_cast<float>(stride);
    for (std::uint32_t gy = 0; gy < g && i < n; ++gy) {
      for (std::uint32_t gx = 0; gx < g && i < n; ++gx, ++i) {
        YoloxRow row;
        std::copy_n(out + i * kYoloxRowWidth, kYoloxRowWidth, row.begin());
        // The centre is an offset from the cell in units of the stride: 0.5 in cell 1 of stride 16
        // gives 24 canvas pixels.
        row[0] = (row[0] + static_cast<float>(gx)) * fs;
        row[1] = (row[1] + static_cast<float>(gy)) * fs;
        // The size is stored as a logarithm in stride units, so 0 means one stride. A large value
        // may become infinite; the clamp during postprocessing copes with that.
        row[2] = std::exp(row[2]) * fs;
        row[3] = std::exp(row[3]) * fs;
        rows.push_back(row);
      }
    }
  }
  return rows;
}

std::vector<Detection> yolox_postprocess(const std::vector<YoloxRow>& rows, double r,
                                         std::uint32_t width, std::uint32_t height,
                                         float threshold) {
  // The frame's extent on the canvas before truncation; 1280×720 at 0.325 gives 416 and 234.
  // Dividing by it turns canvas pixels into fractions of the frame.
  const auto sx = static_cast<float>(r * width);
  const auto sy = static_cast<float>(r * height);
  std::vector<DetectionCandidate> cands;
  for (const YoloxRow& row : rows) {
    const float obj = row[4];
    // Written as a negation so that NaN is dropped too.
    if (!(obj > 0.0F)) continue;
    float best = 0.0F;
    std::uint64_t cls = 0;
    for (std::size_t c = 0; c < kClasses; ++c) {
      float p = obj * row[5 + c];
      if (p > best) {
        best = p;
        cls = c;
      }
    }
    if (!(best >= threshold)) continue;
    const float hw = row[2] / 2.0F;
    const float hh = row[3] / 2.0F;
    // Boxes are clamped before suppression, so overlaps are measured on the parts inside the
    // frame.
    cands.push_back({cls, best,
                     Bbox{clamp01((row[0] - hw) / sx), clamp01((row[1] - hh) / sy),
                          clamp01((row[0] + hw) / sx), clamp01((row[1] + hh) / sy)}});
  }
  // Suppression relies on falling scores: each candidate then meets only boxes that score at least
  // as high. Stability keeps row order among equals, so results are repeatable.
  std::stable_sort(
      cands.begin(), cands.end(),
      [](const DetectionCandidate& a, const DetectionCandidate& b) { return a.score > b.score; });
  std::vector<DetectionCandidate> kept;
  for (const DetectionCandidate& c : cands) {
    // Only boxes already kept are compared, so a suppressed box suppresses nothing itself. Other
    // classes never interfere, and an IoU equal to the limit is allowed.
    bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const DetectionCandidate& k) {
      return k.class_index == c.class_index && iou(k.bbox, c.bbox) > kIouLimit;
    });
    if (!suppressed) kept.push_back(c);
  }
  return label_detections(kept);
}

// Each call builds a separate model with its own lock, so a poisoned one does not affect the
// others.
std::expected<std::shared_ptr<DetectionBackend>, std::string> make_yolox_backend(
    std::string_view onnx_bytes) {
  auto model = build_yolox_plan(onnx_bytes);
  if (!model) return std::unexpected(model.error());
  return std::make_shared<YoloxBackend>(guard(std::move(*model)));
}

std::shared_ptr<DetectionBackend> shared_yolox_backend() {
  // Magic static: exactly one caller loads, the others wait for its outcome; never retried.
  static const std::shared_ptr<GuardedModel> model = init_shared_yolox_backend();
  // A failed load is remembered as null, so later callers get null at once without touching the
  // file.
  if (!model) return nullptr;
  // The handle is new for each call, but lock, poison flag and network are common to all handles
  // from here.
  return std::make_shared<YoloxBackend>(model);
}

// With one thread, jobs posted here run one after another.
boost::asio::thread_pool& inference_pool() {
  // Never destroyed: a job still running at exit must not meet a joined pool.
  static auto* pool = new boost::asio::thread_pool(1);
  return *pool;
}

}  // namespace hub::vision
