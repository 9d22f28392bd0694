/*
 * Builds the catalogue of detector kinds and the small conversions between JSON, pixels and
 * detections that the detectors share. Each catalogue entry is assembled once, on first request,
 * inside a function-local static, and the two lists hold pointers to those same entries, so the
 * pointers stay valid while the process runs. parse_roi and frame_to_gray prepare detector input,
 * while label_detections and the JSON writers turn model candidates into named detections and then
 * into JSON.
 */
#include <array>
#include <string_view>

#include "core/detect/detector.hpp"
#include "core/detect/detector_settings.hpp"

namespace hub::vision {

namespace {

using nlohmann::json;

json property(std::string_view type, std::string_view title) {
  return json{{"type", type}, {"title", title}};
}

// The callers name T explicitly so that limits and default are stored in the JSON number kind the
// schema announces: int gives 30, 300 and 60 as integers, double gives 0.5 as a floating-point
// number.
template <typename T>
json ranged_property(std::string_view type, std::string_view title, T minimum, T maximum,
                     T fallback) {
  json p = property(type, title);
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  p["default"] = fallback;
  return p;
}

json object_schema(json properties) {
  return json{{"type", "object"}, {"properties", std::move(properties)}};
}

// Fills what the four kinds have in common. The schema and default settings are left null for the
// caller to set; model stays empty and sample_fps stays 1 unless the caller overrides them, as
// only the intrusion entry does.
DetectorDescriptor core_pack_descriptor(std::string id, std::string name, std::string category,
                                        std::vector<std::string> codes) {
  DetectorDescriptor d;
  d.codes = std::move(codes);
  d.id = std::move(id);
  d.name = std::move(name);
  d.category = std::move(category);
  d.version = "1.0.0";
  d.pack = "vision-core";
  d.pack_version = "1.0.0";
  return d;
}

// The position is the class index that label_detections looks up, so 0 is person and 2 is car;
// inserting, removing or reordering a name would mislabel the classes it shifts.
constexpr std::array<std::string_view, 80> kCocoLabels = {
    "person",        "bicycle",      "car",
    "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",
    "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",
    "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",
    "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",
    "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",
    "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket",
    "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",
    "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",
    "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",
    "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",
    "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",
    "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",
    "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};

}  // namespace

const DetectorDescriptor& camera_offline_descriptor() {
  static const DetectorDescriptor d = [] {
    auto out = core_pack_descriptor("camera_offline", "相机离线检测", "device",
                                    {"camera_offline", "nvr_offline", "link_unstable"});
    out.params_schema = object_schema(
        {{"threshold_s", ranged_property<int>("integer", "离线判定阈值（秒）", 30, 300, 60)}});
    // Only threshold_s is also in the schema; the other three are event timing keys, so a default
    // here need not have a schema property.
    out.default_settings = {{"threshold_s", 60},
                            {"persistence_s", 60},
                            {"recovery_hold_s", 10},
                            {"aggregation_window_s", 300}};
    return out;
  }();
  return d;
}

const DetectorDescriptor& camera_occlusion_descriptor() {
  static const DetectorDescriptor d = [] {
    auto out =
        core_pack_descriptor("camera_occlusion", "相机遮挡检测", "device", {"camera_occlusion"});
    out.params_schema = object_schema(
        {{"ratio_threshold", ranged_property<double>("number", "遮挡面积比阈值", 0.5, 0.9, 0.7)},
         {"duration_s", ranged_property<int>("integer", "持续时长（秒）", 10, 120, 30)}});
    out.default_settings = {{"ratio_threshold", 0.7},
                            {"duration_s", 30},
                            {"persistence_s", 30},
                            {"recovery_hold_s", 30},
                            {"aggregation_window_s", 300}};
    return out;
  }();
  return d;
}

const DetectorDescriptor& dock_door_descriptor() {
  static const DetectorDescriptor d = [] {
    auto out = core_pack_descriptor("dock_door_open", "月台门久开检测", "ops", {"dock_door_open"});
    out.params_schema = object_schema(
        {{"door_ref", property("string", "月台门标识（如 DOCK-02）")},
         {"roi", property("object", "门区 ROI（归一化矩形）")},
         {"baseline_blocks", property("array", "门关闭基线（分块亮度，capture_baseline 产出）")},
         {"threshold_min", ranged_property<int>("integer", "久开阈值（分钟）", 5, 60, 15)}});
    // The score pair matches the fallbacks in DockDoorOpenDetector::configure, so change both
    // together. persistence_s is threshold_min in seconds: 15 * 60 = 900.
    out.default_settings = {{"threshold_min", 15},   {"persistence_s", 900},
                            {"recovery_hold_s", 30}, {"aggregation_window_s", 1800},
                            {"open_score", 0.18},    {"close_score", 0.1}};
    return out;
  }();
  return d;
}

const DetectorDescriptor& intrusion_descriptor() {
  static const DetectorDescriptor d = [] {
    auto out = core_pack_descriptor("intrusion", "闭仓闯入检测", "security", {"intrusion"});
    out.params_schema = object_schema(
        {{"roi", property("object", "监控区域 ROI（归一化矩形，缺省全帧）")},
         {"min_confidence", ranged_property<double>("number", "置信度阈值", 0.1, 0.95, 0.5)},
         {"persist_s", ranged_property<int>("integer", "持续时长（秒）", 1, 10, 3)}});
    out.default_settings = {{"min_confidence", 0.5},
                            {"persist_s", 3},
                            {"persistence_s", 3},
                            {"recovery_hold_s", 10},
                            {"aggregation_window_s", 1800}};
    // The model runs on OpenCV's dnn module.
    out.model = "YOLOX-Nano (Apache-2.0) / OpenCV DNN (Apache-2.0)";
    out.sample_fps = 5.0F;
    return out;
  }();
  return d;
}

const std::vector<const DetectorDescriptor*>& ops_pack_descriptors() {
  static const std::vector<const DetectorDescriptor*> list = {&dock_door_descriptor(),
                                                              &intrusion_descriptor()};
  return list;
}

const std::vector<const DetectorDescriptor*>& all_detector_descriptors() {
  // Appending the ops list keeps one source for its members: a kind added to ops_pack_descriptors
  // appears here too, after the two camera kinds.
  static const std::vector<const DetectorDescriptor*> list = [] {
    std::vector<const DetectorDescriptor*> out = {&camera_offline_descriptor(),
                                                  &camera_occlusion_descriptor()};
    const auto& ops = ops_pack_descriptors();
    out.insert(out.end(), ops.begin(), ops.end());
    return out;
  }();
  return list;
}

std::optional<NormalizedRoi> parse_roi(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::array<double, 4> v{};
  constexpr std::array<const char*, 4> keys = {"x", "y", "w", "h"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = value.find(keys[i]);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    v[i] = it->get<double>();
  }
  auto [x, y, w, h] = v;
  // Written as a negated conjunction so that a NaN, which fails each of these comparisons, is
  // rejected as well.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1 && w > 0 && h > 0)) return std::nullopt;
  return NormalizedRoi{x, y, std::min(w, 1 - x), std::min(h, 1 - y)};
}

// The weights add up to 256, so the shift by 8 divides them back out and white, 255 * 256 >> 8,
// stays 255. With a stride of 4 the fourth byte is skipped, and a trailing incomplete group is
// dropped: 10 bytes at stride 3 give 3 greys.
std::vector<std::uint8_t> frame_to_gray(std::span<const std::uint8_t> bytes, std::size_t stride) {
  if (stride < 3) return {};
  const std::size_t n = bytes.size() / stride;
  std::vector<std::uint8_t> out(n);
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < n; ++i, p += stride) {
    out[i] = static_cast<std::uint8_t>((77U * p[0] + 150U * p[1] + 29U * p[2]) >> 8);
  }
  return out;
}

std::vector<Detection> label_detections(const std::vector<DetectionCandidate>& candidates) {
  std::vector<Detection> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    // Post-processing only picks among the 80 classes; anything else is kept, unlabelled.
    const std::string_view label =
        c.class_index < kCocoLabels.size() ? kCocoLabels[c.class_index] : std::string_view{};
    out.push_back(Detection{std::string(label), c.bbox, c.score});
  }
  return out;
}

nlohmann::json bbox_to_json(const Bbox& bbox) {
  auto out = json::array();
  for (const float v : bbox) out.push_back(static_cast<double>(v));
  return out;
}

nlohmann::json detections_to_json(const std::vector<Detection>& detections) {
  // Starting from an explicit array makes an empty input come out as [] rather than null.
  auto out = json::array();
  for (const auto& d : detections) {
    out.push_back({{"bbox", bbox_to_json(d.bbox)},
                   {"class", d.label},
                   {"confidence", static_cast<double>(d.score)}});
  }
  return out;
}

}  // namespace hub::vision
