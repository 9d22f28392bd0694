// Temporary COCO labels until the detector catalogue lands; removed when the branches meet.
#include <array>
#include <string_view>

#include "core/vision/detector.hpp"

namespace hub::vision {

// Turns each candidate into a detection with a text label, keeping the order, the box and the
// score. Nothing is filtered or merged, so the result has as many entries as the input.
std::vector<Detection> label_detections(const std::vector<DetectionCandidate>& candidates) {
  // A name is found by its position, so reordering or inserting entries changes the labels: index
  // 0 gives "person", 2 gives "car" and 79 gives "toothbrush".
  static constexpr std::array<std::string_view, 80> kNames = {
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
      "hair drier",    "toothbrush"};
  std::vector<Detection> out;
  out.reserve(candidates.size());
  for (const DetectionCandidate& c : candidates) {
    // An index of 80 or more makes at() throw std::out_of_range, which ends the whole call without
    // a partial result. The name is copied into an owned string.
    out.push_back({std::string(kNames.at(c.class_index)), c.bbox, c.score});
  }
  return out;
}

}  // namespace hub::vision
