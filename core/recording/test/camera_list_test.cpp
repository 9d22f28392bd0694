/*
 * Runs the camera lister on a made-up directory tree instead of the machine's own /sys and /dev.
 * The first test replaces the probe with a fixed set of names, so order and naming can be checked
 * without hardware; the second uses the real probe and expects it to refuse everything it is
 * given.
 */
#include "core/recording/camera_list.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "testing/temp_env.hpp"

namespace hub::recording {
namespace {

namespace fs = std::filesystem;

// A root with sysfs entries and device nodes; which nodes capture is the probe's answer.
void add_node(const fs::path& root, const std::string& node, const std::string& name) {
  fs::create_directories(root / "sys/class/video4linux" / node);
  fs::create_directories(root / "dev");
  // An empty name leaves the sysfs file out, which is how video0 comes to be listed under its node
  // name.
  if (!name.empty()) std::ofstream(root / "sys/class/video4linux" / node / "name") << name << "\n";
  std::ofstream(root / "dev" / node) << "";
}

TEST(V4l2CameraLister, CaptureNodesInNumberOrderNamedFromSysfs) {
  hub::testing::TempDir root;
  // Added before video2 on purpose: sorted as text, "video10" would come before "video2".
  add_node(root.path(), "video10", "Desk Cam");
  add_node(root.path(), "video2", "HD Webcam: HD Webcam");
  add_node(root.path(), "video3", "HD Webcam: HD Webcam");  // its metadata node
  add_node(root.path(), "video0", "");
  add_node(root.path(), "vbi0", "Teletext");
  const std::set<std::string> capturing = {"video0", "video2", "video10"};
  auto lister = v4l2_camera_lister(root.path(), [&](const fs::path& node) {
    return capturing.contains(node.filename().string());
  });
  const auto d = root.path() / "dev";
  EXPECT_EQ(lister->list(), (std::vector<VideoDevice>{
                                {(d / "video0").string(), "video0", "uvc"},
                                {(d / "video2").string(), "HD Webcam: HD Webcam", "uvc"},
                                {(d / "video10").string(), "Desk Cam", "uvc"},
                            }));
  EXPECT_TRUE(v4l2_camera_lister(root.path() / "none")->list().empty());
}

TEST(V4l2CameraLister, TheRealProbeRefusesWhatIsNoCaptureDevice) {
  hub::testing::TempDir root;
  add_node(root.path(), "video0", "Not a device");
  EXPECT_FALSE(v4l2_is_capture_node(root.path() / "dev/video0"));  // a plain file: ENOTTY
  // No such node exists here, while /dev/null below does open but is no video device.
  EXPECT_FALSE(v4l2_is_capture_node(root.path() / "dev/video9"));
  EXPECT_FALSE(v4l2_is_capture_node("/dev/null"));
  EXPECT_TRUE(v4l2_camera_lister(root.path())->list().empty());
}

}  // namespace
}  // namespace hub::recording
