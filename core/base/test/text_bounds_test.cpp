#include "core/base/text_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::base {
namespace {

TEST(TextBounds, CountsCharactersNotBytes) {
  struct Case {
    std::string value;
    std::size_t max;
    bool refused;
  };
  const Case cases[] = {
      {"", 0, false},
      {std::string(256, 'a'), 256, false},
      {std::string(257, 'a'), 256, true},
      {"摄像头一号", 5, false},  // 15 bytes, 5 characters
      {"摄像头一号", 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_too_long("camera_id", c.value, c.max).has_value(), c.refused)
        << c.value.size() << " bytes, bound " << c.max;
  }
}

TEST(TextBounds, TheRefusalNamesTheFieldAndTheBound) {
  EXPECT_EQ(text_too_long("camera_id", std::string(300, 'x'), 256),
            "camera_id 过长：最多 256 个字符");
}

}  // namespace
}  // namespace hub::base
