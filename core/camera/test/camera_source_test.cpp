#include "core/camera/camera_source.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/camera/ingest_state.hpp"
#include "core/camera/siphash.hpp"

namespace hub::vision {
namespace {

using Args = std::vector<std::string>;

IngestSource source(std::string code, std::string ref = "") {
  IngestSource s;
  s.id = "cam-1";
  s.source_type = "direct_rtsp";
  s.adapter_code = std::move(code);
  s.source_ref = std::move(ref);
  return s;
}

TEST(SipHash, MatchesTheReferenceVectorsOfTwoFour) {
  std::string key, message;
  for (int i = 0; i < 16; ++i) key += static_cast<char>(i);
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  SipHasher empty(2, 4, k0, k1);
  EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
  SipHasher h(2, 4, k0, k1);
  h.write(message.substr(0, 3));
  h.write(message.substr(3));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

TEST(CameraSource, FromARowFillsTheDefaultsAndKeepsTheCodeUntrimmed) {
  VisionCameraRow row;
  row.id = "c";
  row.adapter_code = "  ";
  EXPECT_EQ(ingest_source_from_camera(row, std::nullopt).adapter_code, "generic_onvif_rtsp");
  EXPECT_EQ(ingest_source_from_camera(row, std::nullopt).source_ref, "");
  row.adapter_code = " generic_rtsp ";
  row.channel_no = 2;
  const IngestSource s = ingest_source_from_camera(row, CameraCredential{"u", base::Secret("p")});
  EXPECT_EQ(s.adapter_code, " generic_rtsp ");
  EXPECT_EQ(s.channel_no, 2);
  EXPECT_EQ(s.credential->username, "u");
  ASSERT_TRUE(source_adapter_for(s.adapter_code, false));
  EXPECT_EQ(source_adapter_for(s.adapter_code, false)->code(), "generic_rtsp");
}

TEST(CameraSource, Validation) {
  const std::string prod_codes = "generic_rtsp、generic_onvif_rtsp、hub_uvc";
  struct Case {
    IngestSource s;
    bool dev;
    std::optional<std::string> want;
  };
  auto with = [](IngestSource s, auto f) {
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {source("file_replay"), false,
       "文件回放源只供开发自测使用，生产环境不能选——请改用真实相机源"},
      {source("file_replay"), true, "这台相机还没有填写地址（source_ref 为空），请补上相机地址"},
      {source("file_replay", "/a.mp4"), true, std::nullopt},
      {source(" "), false, "这台相机还没有指定接入方式（adapter_code 为空），请重新登记"},
      {source("GENERIC_RTSP", "rtsp://h/x"), false,
       "不认识的接入方式「GENERIC_RTSP」，已支持的接入方式：" + prod_codes},
      {source("foo"), true,
       "不认识的接入方式「foo」，已支持的接入方式：" + prod_codes + "、file_replay"},
      {source(" generic_rtsp ", "rtsp://h/x"), false, std::nullopt},
      {with(source("generic_rtsp"), [](IngestSource& s) { s.stream_sub = "rtsp://h/sub"; }), false,
       "这台相机还没有填写地址（source_ref 为空），请补上相机地址"},
      {with(source("generic_rtsp"), [](IngestSource& s) { s.stream_main = "rtsp://h/main"; }),
       false, std::nullopt},
      {source("generic_onvif_rtsp"), false,
       "这台相机既没有填 NVR 地址、也没有填相机地址，无法连接，请补上其中一个"},
      {with(source("generic_onvif_rtsp"), [](IngestSource& s) { s.stream_main = "rtsp://h/m"; }),
       false, std::nullopt},
      {with(source("generic_onvif_rtsp"), [](IngestSource& s) { s.nvr_host = "10.0.0.2"; }), false,
       std::nullopt},
      {source("hub_uvc"), false, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(validate_camera_source(cases[i].s, cases[i].dev), cases[i].want) << "case " << i;
  }
}

TEST(CameraSource, RtspInputArgs) {
  IngestSource s = source("generic_rtsp", " cam.local/main ");
  struct Case {
    bool main;
    std::optional<std::string> override_address;
    std::optional<std::string> sub, main_ref;
    std::optional<CameraCredential> cred;
    std::string url;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "rtsp://cam.local/main"},
      {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "rtsp://cam.local/main"},
      {false, std::nullopt, " rtsp://h/sub ", std::nullopt, std::nullopt, "rtsp://h/sub"},
      {true, std::nullopt, " rtsp://h/sub ", "rtsp://h/m", std::nullopt, "rtsp://h/m"},
      {true, "  ", std::nullopt, std::nullopt, std::nullopt, "rtsp://cam.local/main"},
      {true, " rtsp://cached/1 ", std::nullopt, std::nullopt, std::nullopt, "rtsp://cached/1"},
      {true, std::nullopt, std::nullopt, std::nullopt,
       CameraCredential{"a b", base::Secret("p@ss")}, "rtsp://a%20b:p%40ss@cam.local/main"},
      {true, "rtsp://x:y@h/1", std::nullopt, std::nullopt, CameraCredential{"u", base::Secret("p")},
       "rtsp://x:y@h/1"},
      {true, std::nullopt, std::nullopt, std::nullopt, CameraCredential{"", base::Secret("")},
       "rtsp://cam.local/main"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    s.stream_sub = cases[i].sub;
    s.stream_main = cases[i].main_ref;
    s.credential = cases[i].cred;
    EXPECT_EQ(rtsp_input_args(s, cases[i].main, cases[i].override_address),
              (Args{"-rtsp_transport", "tcp", "-i", cases[i].url}))
        << "case " << i;
  }
  EXPECT_EQ(rtsp_input_args(source("generic_rtsp", " "), true).error(),
            "未配置网络摄像头地址（device 为空），请在配置里填写摄像头地址");
}

TEST(CameraSource, MethodsWithoutSubStreamGiveTheSameInputForBoth) {
  auto uvc = source_adapter_for("hub_uvc", false);
  const IngestSource cam = source("hub_uvc", " /dev/video2 ");
  const Args want = {"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video2"};
  EXPECT_EQ(uvc->input_args(cam, true), want);
  EXPECT_EQ(uvc->input_args(cam, false), want);
  EXPECT_FALSE(uvc->input_args(source("hub_uvc", " "), true).has_value());
  EXPECT_FALSE(uvc_device_available(source("hub_uvc", " ")));
  EXPECT_TRUE(uvc_device_available(cam));

  EXPECT_FALSE(source_adapter_for("file_replay", false));
  auto replay = source_adapter_for("file_replay", true);
  const Args replay_args = {"-re", "-stream_loop", "-1", "-i", "/m/a.mp4"};
  EXPECT_EQ(replay->input_args(source("file_replay", " /m/a.mp4"), true), replay_args);
  EXPECT_EQ(replay->input_args(source("file_replay", " /m/a.mp4"), false), replay_args);
  EXPECT_EQ(replay->input_args(source("file_replay", ""), true).error(),
            "文件回放源还没有指定素材文件路径");
}

TEST(CameraSource, OnvifMethodUsesItsCacheFirst) {
  auto m = source_adapter_for("generic_onvif_rtsp", false);
  IngestSource s = source("generic_onvif_rtsp", "rtsp://reg/1");
  s.stream_main = "rtsp://reg/main";
  EXPECT_EQ(m->input_args(s, true)->back(), "rtsp://reg/main");
  EXPECT_EQ(m->input_args(s, false)->back(), "rtsp://reg/1");
  onvif_stream_cache_put(*m, "cam-1", true, "rtsp://found/main");
  onvif_stream_cache_put(*m, "cam-1", false, "rtsp://found/sub");
  EXPECT_EQ(m->input_args(s, true)->back(), "rtsp://found/main");
  EXPECT_EQ(m->input_args(s, false)->back(), "rtsp://found/sub");
  EXPECT_EQ(onvif_stream_cache_get(*m, "cam-2", true), std::nullopt);
  // A new instance starts empty.
  EXPECT_EQ(onvif_stream_cache_get(*source_adapter_for("generic_onvif_rtsp", false), "cam-1", true),
            std::nullopt);
}

TEST(CameraSource, Fingerprint) {
  IngestSource base = source("generic_rtsp", "rtsp://h/1");
  base.credential = CameraCredential{"admin", base::Secret("one")};
  const std::filesystem::path ring = "/data/vision-ring";
  const std::string fp = ingest_config_fingerprint(base, ring, 600, 60);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ingest_config_fingerprint(base, ring, 600, 60), fp);

  std::vector<std::pair<std::string, std::string>> changed;
  auto add = [&](const char* what, auto change) {
    IngestSource s = base;
    std::filesystem::path r = ring;
    std::int64_t rs = 600;
    std::uint32_t ss = 60;
    change(s, r, rs, ss);
    changed.emplace_back(what, ingest_config_fingerprint(s, r, rs, ss));
  };
  using P = std::filesystem::path;
  add("password",
      [](IngestSource& s, P&, auto&, auto&) { s.credential->password = base::Secret("two"); });
  add("user name", [](IngestSource& s, P&, auto&, auto&) {
    s.credential = CameraCredential{"admi", base::Secret("none")};
  });
  add("no credential", [](IngestSource& s, P&, auto&, auto&) { s.credential.reset(); });
  add("absent vs empty", [](IngestSource& s, P&, auto&, auto&) { s.stream_sub = ""; });
  add("channel", [](IngestSource& s, P&, auto&, auto&) { s.channel_no = 0; });
  add("code", [](IngestSource& s, P&, auto&, auto&) { s.adapter_code = "generic_rtsp "; });
  add("ring dir", [](IngestSource&, P& r, auto&, auto&) { r = "/data/vision-ring2"; });
  add("ring seconds", [](IngestSource&, P&, std::int64_t& rs, auto&) { rs = 601; });
  add("segment seconds", [](IngestSource&, P&, auto&, std::uint32_t& ss) { ss = 61; });
  std::set<std::string> seen = {fp};
  for (const auto& [what, value] : changed) {
    EXPECT_TRUE(seen.insert(value).second) << what;
  }
}

TEST(CameraSource, SanitizePathComponentAndCameraDir) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cam/1", "cam_1"}, {"a b-C9", "a_b-C9"}, {"仓库", "__"}, {"x\xF0\x9F\x93\xB7y", "x_y"},
      {"", ""},           {"a.b", "a_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_path_component(in), want) << in;
  EXPECT_EQ(camera_dir("/r", "cam/1"), std::filesystem::path("/r/cam_1"));
  EXPECT_EQ(camera_dir("/r", ""), std::filesystem::path("/r/unknown"));
}

TEST(IngestState, OnvifSourcesShareOneMethodAndItsCache) {
  auto state = new_ingest_state(base::HubConfig{});
  auto a = adapter_for_code(*state, " generic_onvif_rtsp", false);
  auto b = adapter_for_code(*state, "generic_onvif_rtsp", false);
  EXPECT_EQ(a.get(), state->onvif_adapter.get());
  EXPECT_EQ(b.get(), a.get());
  EXPECT_NE(adapter_for_code(*state, "generic_rtsp", false),
            adapter_for_code(*state, "generic_rtsp", false));
  EXPECT_FALSE(adapter_for_code(*state, "foo", false));

  IngestSource s = source("generic_onvif_rtsp", "rtsp://reg/1");
  onvif_stream_cache_put(*a, s.id, false, "rtsp://found/sub");
  EXPECT_EQ(analysis_input_args(*state, s)->back(), "rtsp://found/sub");
  EXPECT_TRUE(analysis_input_args(*state, source("foo")).error().starts_with("不认识的接入方式「"));
  const Args uvc = {"-f", "v4l2", "-video_size", "1280x720", "-i", "/dev/video0"};
  EXPECT_EQ(analysis_input_args(*state, source("hub_uvc", "/dev/video0")), uvc);
}

}  // namespace
}  // namespace hub::vision
