/*
 * Checks how a request's camera id is chosen and how it is compared with the registered one. The
 * first table runs resolve_camera_id over pairs of request parameters and stored id, the second
 * runs check_camera_id over pairs of registered and requested id. A last step feeds the result of
 * the first function into the second, since the two must trim alike.
 */
#include "core/recording/camera_id.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hub::recording {
namespace {

// A null pointer leaves params as the request was constructed, which differs from passing JSON
// without a camera_id.
ws::Request request_with_params(const char* params_json) {
  ws::Request r;
  r.id = "1";
  r.action = "cratescope.set_rtsp_secret";
  if (params_json != nullptr) r.params = nlohmann::json::parse(params_json);
  return r;
}

TEST(ResolveCameraId, RequestedThenStoredBothTrimmed) {
  struct Case {
    const char* params;
    std::optional<std::string> stored;
    std::optional<std::string> want;
  };
  // A blank, a number or an array instead of an object all fall back to the stored id. The
  // ideographic space U+3000 counts as blank, so trimming is not limited to ASCII.
  const Case cases[] = {
      {R"({"camera_id":" cam-2\t"})", "cam-1", "cam-2"},
      {R"({"camera_id":"cam-2"})", std::nullopt, "cam-2"},
      {R"({"camera_id":"  "})", "cam-1", "cam-1"},
      {R"({"camera_id":7})", "cam-1", "cam-1"},
      {R"(["cam-2"])", "cam-1", "cam-1"},
      {nullptr, " cam-1 ", "cam-1"},
      {nullptr, "\u3000", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {R"({"camera_id":""})", "", std::nullopt},
  };
  for (const Case& c : cases) {
    base::HubConfig config;
    config.cratescope.camera_id = c.stored;
    EXPECT_EQ(resolve_camera_id(config, request_with_params(c.params)), c.want)
        << (c.params ? c.params : "none") << " / " << c.stored.value_or("(none)");
  }
}

TEST(CheckCameraId, Table) {
  struct Case {
    std::optional<std::string> registered;
    std::string requested;
    CameraIdCheck want;
  };
  // A blank registration counts as none at all, not as a mismatch, and letter case matters once
  // the blanks are gone.
  const Case cases[] = {
      {std::nullopt, "cam-1", CameraIdCheck::NoneRegistered},
      {"", "cam-1", CameraIdCheck::NoneRegistered},
      {" \t", "cam-1", CameraIdCheck::NoneRegistered},
      {"cam-1", "cam-1", CameraIdCheck::Match},
      {" cam-1 ", "cam-1", CameraIdCheck::Match},
      {"cam-1", "CAM-1", CameraIdCheck::Mismatch},
      {"cam-1", "cam-2", CameraIdCheck::Mismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_camera_id(c.registered, c.requested), c.want)
        << c.registered.value_or("(none)") << " / " << c.requested;
  }
  // What a stored id with blanks resolves to matches itself.
  base::HubConfig config;
  config.cratescope.camera_id = " cam-1 ";
  const auto resolved = resolve_camera_id(config, request_with_params(nullptr));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(check_camera_id(config.cratescope.camera_id, *resolved), CameraIdCheck::Match);
}

}  // namespace
}  // namespace hub::recording
