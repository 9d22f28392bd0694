/*
 * Lists the video nodes that sysfs names and a probe accepts. The lister collects the numbered
 * names, sorts them, asks the probe about the device file of each, and only then reads a label.
 * Root and probe are handed in, so the same walk works over another directory tree.
 */
#include "core/recording/camera_list.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "core/base/api_base.hpp"
#include "core/platform/utf8.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;

// The number of "videoN", or -1 for other names.
long node_number(const std::string& name) {
  if (!name.starts_with("video") || name.size() == 5) return -1;
  long n = 0;
  const char* first = name.data() + 5;
  const char* last = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  // from_chars stops at the first character that is no digit, so the ptr check turns "video0a"
  // away; "video-1" parses to -1, which list drops as well.
  return ec == std::errc() && ptr == last ? n : -1;
}

std::string read_name(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return platform::to_valid_utf8(base::trim_white_space(line));
}

class V4l2Lister final : public CameraLister {
 public:
  V4l2Lister(fs::path root, CaptureProbe probe)
      : root_(std::move(root)), probe_(std::move(probe)) {}

  std::vector<VideoDevice> list() override {
    std::vector<std::pair<long, std::string>> nodes;
    std::error_code ec;
    // Errors end the walk through ec instead of an exception: a missing directory gives an empty
    // list, and a failed increment keeps the nodes found so far.
    for (fs::directory_iterator it(root_ / "sys/class/video4linux", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (const long n = node_number(name); n >= 0) nodes.emplace_back(n, std::move(name));
    }
    // The number is the pair's first member, so video2 comes before video10, which sorting by name
    // would reverse.
    std::sort(nodes.begin(), nodes.end());
    std::vector<VideoDevice> out;
    for (const auto& [n, name] : nodes) {
      const fs::path node = root_ / "dev" / name;
      if (!probe_(node)) continue;
      std::string label = read_name(root_ / "sys/class/video4linux" / name / "name");
      // A blank or unreadable name file leaves label empty; the node name stands in so that the
      // entry can still be told apart.
      if (label.empty()) label = name;
      out.push_back({node.string(), std::move(label), "uvc"});
    }
    return out;
  }

 private:
  fs::path root_;
  CaptureProbe probe_;
};

}  // namespace

bool v4l2_is_capture_node(const fs::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability cap{};
  const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  ::close(fd);
  if (!ok) return false;
  // A UVC camera has a metadata node too; only the node with capture in its own caps counts.
  const std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

std::shared_ptr<CameraLister> v4l2_camera_lister(fs::path root, CaptureProbe probe) {
  return std::make_shared<V4l2Lister>(std::move(root), std::move(probe));
}

}  // namespace hub::recording
