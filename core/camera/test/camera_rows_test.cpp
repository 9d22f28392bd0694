#include "core/camera/camera_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/camera/ingest_state.hpp"

namespace hub::vision {
namespace {

using nlohmann::json;

TEST(VisionCameraRows, AnIdAloneGivesTheDefaults) {
  const auto row = parse_vision_camera_row(json{{"id", "  cam-7 \t"}});
  ASSERT_TRUE(row);
  VisionCameraRow want;
  want.id = "cam-7";
  EXPECT_EQ(*row, want);
  EXPECT_EQ(row->source_type, "direct_rtsp");
  EXPECT_EQ(row->adapter_code, "generic_onvif_rtsp");
  EXPECT_EQ(row->status, "registered");
  EXPECT_FALSE(row->credential_set);
}

TEST(VisionCameraRows, RowsWithoutAUsableIdGiveNothingAndTheListKeepsTheRest) {
  const json reply = json::parse(R"([
    {"id": "a"}, {"id": "   "}, {"id": 7}, {"name": "x"}, "b", null,
    {"id": "\u3000c\u00a0"}, {"id": "a", "status": "live"}
  ])");
  for (std::size_t i : {1u, 2u, 3u, 4u, 5u}) EXPECT_FALSE(parse_vision_camera_row(reply[i])) << i;
  const auto rows = parse_vision_camera_rows(reply);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[1].id, "c");
  EXPECT_EQ(rows[2].status, "live");
  EXPECT_TRUE(parse_vision_camera_rows(json::object({{"id", "a"}})).empty());
  EXPECT_TRUE(parse_vision_camera_rows(json()).empty());
}

TEST(VisionCameraRows, MembersOfTheWrongTypeFallBack) {
  struct Case {
    const char* row;
    VisionCameraRow want;
  };
  auto with = [](auto edit) {
    VisionCameraRow r;
    r.id = "c";
    edit(r);
    return r;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c","source_type":""})", with([](auto& r) { r.source_type = ""; })},
      {R"({"id":"c","source_type":null,"adapter_code":3})", with([](auto&) {})},
      {R"({"id":"c","adapter_code":""})", with([](auto& r) { r.adapter_code = ""; })},
      {R"({"id":"c","nvr_host":"","source_ref":""})", with([](auto& r) {
         r.nvr_host = "";
         r.source_ref = "";
       })},
      {R"({"id":"c","channel_no":3})", with([](auto& r) { r.channel_no = 3; })},
      {R"({"id":"c","channel_no":-1})", with([](auto& r) { r.channel_no = -1; })},
      {R"({"id":"c","channel_no":3.0})", with([](auto&) {})},
      {R"({"id":"c","channel_no":"3"})", with([](auto&) {})},
      {R"({"id":"c","channel_no":4294967296})", with([](auto&) {})},
      {R"({"id":"c","stream_main":{"ref":" rtsp://h/main "}})",
       with([](auto& r) { r.stream_main = " rtsp://h/main "; })},
      {R"({"id":"c","stream_main":{"ref":"   "}})", with([](auto&) {})},
      {R"({"id":"c","stream_sub":"rtsp://h/sub"})", with([](auto&) {})},
      {R"({"id":"c","stream_sub":{"ref":7}})", with([](auto&) {})},
      {R"({"id":"c","status":"disabled","credential_set":true})", with([](auto& r) {
         r.status = "disabled";
         r.credential_set = true;
       })},
      {R"({"id":"c","credential_set":"true"})", with([](auto&) {})},
  };
  for (const Case& c : cases) {
    const auto row = parse_vision_camera_row(json::parse(c.row));
    ASSERT_TRUE(row) << c.row;
    EXPECT_EQ(*row, c.want) << c.row;
  }
}

TEST(VisionCameraRows, AnAccountInAStreamAddressRefusesTheRow) {
  struct Case {
    const char* row;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c","source_ref":"rtsp://admin:secret@10.0.0.5:554/Streaming/101"})", true},
      {R"({"id":"c","source_ref":"rtsp://10.0.0.5:554/Streaming/101"})", false},
      {R"({"id":"c","source_ref":"rtsp://10.0.0.5/path@odd"})", false},
      {R"({"id":"c","source_ref":"admin@10.0.0.5"})", true},
      {R"({"id":"c","source_ref":" user@host:554/s "})", true},
      {R"({"id":"c","source_ref":"   "})", false},
      {R"({"id":"c","source_ref":""})", false},
      {R"({"id":"c","source_ref":"rtsp://h/s","stream_sub":{"ref":"rtsp://u:p@h/sub"}})", true},
      {R"({"id":"c","stream_main":{"ref":"u@h"}})", true},
      {R"({"id":"c","stream_sub":"rtsp://u:p@h/sub"})", false},
  };
  for (const Case& c : cases) {
    const auto row = parse_vision_camera_row(json::parse(c.row));
    ASSERT_TRUE(row) << c.row;
    EXPECT_EQ(row->refusal.has_value(), c.refused) << c.row;
    if (row->refusal) {
      EXPECT_EQ(*row->refusal, "云端登记的流地址带了账号密码，已拒绝使用，请改登记不带凭证的地址");
    }
  }
  // The address itself is kept as registered.
  const auto row = parse_vision_camera_row(json{{"id", "c"}, {"source_ref", "rtsp://u:p@h/"}});
  EXPECT_EQ(row->source_ref, "rtsp://u:p@h/");
}

TEST(PackCameraRows, ReadsTheFiveMembersWithTheirFallbacks) {
  const json reply = json::parse(R"([
    {"id": " p1 ", "name": "Pack 1", "source_type": "rtsp", "source_ref": "10.0.0.9", "enabled": true},
    {"id": "p2", "enabled": "true"},
    {"id": "", "enabled": true},
    {"id": "p3", "source_type": "", "source_ref": "", "name": 5, "enabled": 1}
  ])");
  const auto rows = parse_pack_camera_rows(reply);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (PackCameraRow{"p1", "Pack 1", "rtsp", "10.0.0.9", true}));
  EXPECT_EQ(rows[1], (PackCameraRow{"p2", "", "uvc", std::nullopt, false}));
  EXPECT_EQ(rows[2], (PackCameraRow{"p3", "", "", "", false}));
  EXPECT_TRUE(parse_pack_camera_rows(json{{"rows", reply}}).empty());
}

TEST(Fnv1aFingerprint, KnownValuesAndTextBoundaries) {
  struct Case {
    std::vector<std::string> texts;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{}, "cbf29ce484222325"},          {{""}, "af64724c8602eb6e"},
      {{"a"}, "089bc907b544c769"},       {{"ab", "c"}, "20ba9b3025a8b421"},
      {{"a", "bc"}, "a0a3542c19b900ab"}, {{"相机"}, "3669e44418f89e38"},
  };
  for (const Case& c : cases) EXPECT_EQ(fnv1a_fingerprint(c.texts), c.want);
}

// What the camera sync builds from a row: the fingerprint that decides a restart.
TEST(IngestFingerprint, ChangesExactlyWithWhatTheIngestDependsOn) {
  const auto row = parse_vision_camera_row(json::parse(
      R"({"id":"c","adapter_code":"generic_rtsp","source_ref":"rtsp://h/s","nvr_host":"10.0.0.2"})"));
  ASSERT_TRUE(row);
  const std::filesystem::path ring = "/tmp/ring";
  const CameraCredential cred{"u", base::Secret("p")};
  const std::string base =
      ingest_config_fingerprint(ingest_source_from_camera(*row, cred), ring, 600, 60);
  auto fp = [&](const VisionCameraRow& r, std::optional<CameraCredential> c, std::int64_t ring_s) {
    return ingest_config_fingerprint(ingest_source_from_camera(r, std::move(c)), ring, ring_s, 60);
  };
  EXPECT_EQ(fp(*row, cred, 600), base);
  EXPECT_NE(fp(*row, std::nullopt, 600), base);
  EXPECT_NE(fp(*row, CameraCredential{"u", base::Secret("q")}, 600), base);
  EXPECT_NE(fp(*row, cred, 900), base);
  VisionCameraRow moved = *row;
  moved.source_ref = "rtsp://h2/s";
  EXPECT_NE(fp(moved, cred, 600), base);
  // Members the ingest source does not carry leave it running.
  const auto renamed = parse_vision_camera_row(json::parse(
      R"({"id":"c","adapter_code":"generic_rtsp","source_ref":"rtsp://h/s","nvr_host":"10.0.0.2",
          "name":"Dock 2","credential_set":true,"zone_id":"z9"})"));
  EXPECT_EQ(fp(*renamed, cred, 600), base);
}

}  // namespace
}  // namespace hub::vision
