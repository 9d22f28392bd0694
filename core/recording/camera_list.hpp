#pragma once
// The capture cameras of this machine: V4L2 nodes that can capture video, named from sysfs.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/recording/video_device.hpp"

namespace hub::recording {

class CameraLister {
 public:
  virtual ~CameraLister() = default;
  // id: the device node, label: its name, kind "uvc"; in node-number order.
  virtual std::vector<VideoDevice> list() = 0;
};

// Whether a node answers VIDIOC_QUERYCAP with video capture among its device capabilities.
bool v4l2_is_capture_node(const std::filesystem::path& node);

using CaptureProbe = std::function<bool(const std::filesystem::path& node)>;

// Reads <root>/sys/class/video4linux/video*/name and probes <root>/dev/video*.
std::shared_ptr<CameraLister> v4l2_camera_lister(std::filesystem::path root = "/",
                                                 CaptureProbe probe = v4l2_is_capture_node);

}  // namespace hub::recording
