#include "core/recording/video_device.hpp"

#include <gtest/gtest.h>

#include "core/base/json_record.hpp"

namespace hub::recording {
namespace {

TEST(VideoDeviceJson, ValueFormSortsTheDeclaredKeys) {
  const VideoDevice device{"USB2.0 \"HD\" 摄像头", "USB2.0 \"HD\" 摄像头", "uvc"};
  EXPECT_EQ(base::dump_json(base::to_json_value(device)),
            R"({"id":"USB2.0 \"HD\" 摄像头","kind":"uvc","label":"USB2.0 \"HD\" 摄像头"})");
  EXPECT_EQ(base::to_json_text(device),
            R"({"id":"USB2.0 \"HD\" 摄像头","label":"USB2.0 \"HD\" 摄像头","kind":"uvc"})");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : {device, VideoDevice{"/dev/video0", "Cam\x1f", "uvc"}}) {
    list.push_back(base::to_json_value(d));
  }
  EXPECT_EQ(base::dump_json(list),
            R"([{"id":"USB2.0 \"HD\" 摄像头","kind":"uvc","label":"USB2.0 \"HD\" 摄像头"},)"
            R"({"id":"/dev/video0","kind":"uvc","label":"Cam\u001f"}])");
}

}  // namespace
}  // namespace hub::recording
