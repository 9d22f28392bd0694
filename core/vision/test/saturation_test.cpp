#include "core/vision/saturation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/base/json_record.hpp"

namespace hub::vision {
namespace {

TEST(CameraSaturationJson, SortedKeysWidenedCapNullWhenAbsent) {
  struct Case {
    CameraSaturation saturation;
    std::string json;
  };
  const Case cases[] = {
      {{0, std::nullopt, false},
       R"({"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false})"},
      {{1, 5.0f, false}, R"({"level":1,"ops_fps_cap":5.0,"pack_check_degrade_advised":false})"},
      {{3, 2.3f, true},
       R"({"level":3,"ops_fps_cap":2.299999952316284,"pack_check_degrade_advised":true})"},
      {{255, std::nanf(""), true},
       R"({"level":255,"ops_fps_cap":null,"pack_check_degrade_advised":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump_json(base::to_json_value(c.saturation)), c.json);
}

TEST(CameraSaturationJson, MapKeyedByCameraIdInByteOrder) {
  EXPECT_EQ(base::dump_json(camera_saturation_map_json({})), "{}");
  const std::map<std::string, CameraSaturation> map = {
      {"摄像头1", {2, 3.0f, true}},
      {"cam-b", {0, std::nullopt, false}},
      {"Cam-a", {1, 5.0f, false}},
  };
  EXPECT_EQ(base::dump_json(camera_saturation_map_json(map)),
            R"({"Cam-a":{"level":1,"ops_fps_cap":5.0,"pack_check_degrade_advised":false},)"
            R"("cam-b":{"level":0,"ops_fps_cap":null,"pack_check_degrade_advised":false},)"
            R"("摄像头1":{"level":2,"ops_fps_cap":3.0,"pack_check_degrade_advised":true}})");
}

}  // namespace
}  // namespace hub::vision
