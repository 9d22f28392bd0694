#include "core/camera/onvif.hpp"

#include <gtest/gtest.h>

#include "core/platform/base64.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_onvif.hpp"
#include "testing/log_capture.hpp"
#include "testing/socket_util.hpp"

namespace hub::vision {
namespace {

using namespace std::chrono_literals;
using testing::FakeOnvifProfile;

TEST(OnvifXml, ElementText) {
  struct Case {
    std::string xml;
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"<a><tt:Uri> rtsp://h/1 </tt:Uri></a>", "Uri", "rtsp://h/1"},
      {"<tt:Uri/><tt:Uri>rtsp://h/2</tt:Uri>", "Uri", "rtsp://h/2"},
      {"<tt:Uri>open<x>later</x><Uri>b</Uri>", "Uri", std::nullopt},
      {R"(<a Uri="x"><b>t</b></a>)", "Uri", std::nullopt},
      {"<MediaUri><Uri>x</Uri></MediaUri>", "Uri", "x"},
      {"<Name>one</Name><Name>two</Name>", "Name", "one"},
      {"<name>lower</name>", "Name", std::nullopt},
      {"<Width", "Width", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_element_text(c.xml, c.name), c.want) << c.xml;
  EXPECT_EQ(xml_element_int("<W>+640</W>", "W"), 640);
  EXPECT_EQ(xml_element_int("<W>-5</W>", "W"), -5);
  EXPECT_EQ(xml_element_int("<W>6x</W>", "W"), std::nullopt);
  EXPECT_EQ(xml_element_int("<W>+-5</W>", "W"), std::nullopt);
  EXPECT_EQ(xml_element_int("<W></W>", "W"), std::nullopt);
  EXPECT_EQ(xml_element_int("<W>99999999999999999999</W>", "W"), std::nullopt);
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
}

TEST(OnvifXml, EnvelopeAndToken) {
  EXPECT_EQ(
      soap_envelope("<b/>", std::nullopt),
      R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope )"
      R"(xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><b/></s:Body></s:Envelope>)");
  EXPECT_NE(soap_envelope("<b/>", "<h/>").find("<s:Header><h/></s:Header><s:Body>"),
            std::string::npos);
  const CameraCredential cred{"a&b<c", base::Secret("pw")};
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s + 800ms;
  std::array<unsigned char, 16> nonce{};
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<unsigned char>(i);
  const std::string header = wsse_username_token(cred, nonce, now);
  EXPECT_NE(header.find("<wsse:Username>a&amp;b&lt;c</wsse:Username>"), std::string::npos);
  const std::string raw(reinterpret_cast<const char*>(nonce.data()), 16);
  const std::string digest = wsse_password_digest(raw, "2026-03-04T05:06:07Z", "pw");
  EXPECT_EQ(digest.size(), 28u);
  EXPECT_NE(header.find(">" + digest + "</wsse:Password>"), std::string::npos);
  EXPECT_NE(header.find(">" + platform::base64_encode(raw) + "</wsse:Nonce>"), std::string::npos);
  EXPECT_NE(header.find(">2026-03-04T05:06:07Z</wsu:Created>"), std::string::npos);
  EXPECT_EQ(header.find("pw<"), std::string::npos);
  // Same second, fresh nonces.
  EXPECT_NE(wsse_username_token(cred, now), wsse_username_token(cred, now));
}

TEST(OnvifAddresses, BaseUrlAndUserinfo) {
  struct Case {
    std::optional<std::string> nvr;
    std::string ref;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {" 10.0.0.9:8000// ", "", "http://10.0.0.9:8000"},
      {"https://nvr.local/", "", "https://nvr.local"},
      {"  ", "rtsp://admin:pw@192.168.1.64:554/Streaming/101", "http://192.168.1.64:554"},
      {std::nullopt, "192.168.1.64/x", "http://192.168.1.64"},
      {std::nullopt, "rtsp://u@h:1/a://b", "http://h:1"},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, "rtsp:///path", std::nullopt},
  };
  for (const auto& c : cases) {
    IngestSource s;
    s.nvr_host = c.nvr;
    s.source_ref = c.ref;
    EXPECT_EQ(onvif_base_url(s), c.want) << c.ref;
  }
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"rtsp://u:p@h:554/s?x=@", "rtsp://h:554/s?x=@"},
      {"rtsp://a@b@h", "rtsp://h"},
      {"rtsp://h/s", "rtsp://h/s"},
      {"h/s@x", "h/s@x"},
  };
  for (const auto& [in, want] : strip) EXPECT_EQ(strip_url_userinfo(in), want) << in;
}

std::string profile_xml(const std::string& token, int w, int h, const std::string& src) {
  return "<trt:Profiles token=\"" + token + "\"><tt:Name>n" + token + "</tt:Name><tt:Width>" +
         std::to_string(w) + "</tt:Width><tt:Height>" + std::to_string(h) +
         "</tt:Height><tt:SourceToken>" + src +
         "</tt:SourceToken><tt:Encoding>H264</tt:Encoding>"
         "</trt:Profiles>";
}

TEST(OnvifProfiles, ParseAndGroupByVideoSource) {
  const std::string reply = "<trt:GetProfilesResponse>" + profile_xml("p1", 1920, 1080, "A") +
                            profile_xml("p2", 640, 360, "B") + profile_xml("p3", 640, 480, "A") +
                            "<trt:Profiles fixed=\"true\"><tt:Width>x</tt:Width></trt:Profiles>"
                            "</trt:GetProfilesResponse>";
  const auto profiles = parse_onvif_profiles(reply);
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0], (OnvifProfile{"p1", "np1", "H264", 1920, 1080, "A"}));
  EXPECT_EQ(profiles[2].source_token, "A");
  EXPECT_TRUE(parse_onvif_profiles("<broken").empty());

  std::vector<OnvifStream> streams;
  for (const auto& p : profiles) {
    streams.push_back(
        {p.token, p.name, "rtsp://h/" + p.token, p.encoding, p.source_token, p.width, p.height});
  }
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(select_onvif_streams(streams, std::nullopt), (Pair{"rtsp://h/p1", "rtsp://h/p3"}));
  EXPECT_EQ(select_onvif_streams(streams, 1), (Pair{"rtsp://h/p2", "rtsp://h/p2"}));
  EXPECT_EQ(select_onvif_streams(streams, 3).error(),
            "登记的是第 3 通道，但设备只枚举到 2 个通道（编号 0 到 1），通道号超出范围——"
            "请核对登记的通道号");
  EXPECT_EQ(select_onvif_streams(streams, -1).error(),
            "登记的通道号 -1 不对：通道号不能是负数，请改成 0 或正整数后重新登记");
  EXPECT_EQ(select_onvif_streams({}, 0).error(),
            "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启");

  std::vector<OnvifStream> one = {{"a", "", "rtsp://1", "", "S", 1920, 1080},
                                  {"b", "", "rtsp://2", "", "S", 640, 360},
                                  {"c", "", "rtsp://3", "", "S", 1920, 1080}};
  EXPECT_EQ(select_onvif_streams(one, 0), (Pair{"rtsp://1", "rtsp://2"}));
  EXPECT_EQ(select_onvif_streams(one, 1).error(),
            "登记的是第 1 通道，但设备只枚举到 1 个视频源，无法确认它就是第 1 通道，"
            "已拒绝使用其它通道的画面——请核对登记的通道号");
  one[1].source_token = " ";
  EXPECT_TRUE(select_onvif_streams(one, 0).has_value());
  EXPECT_EQ(select_onvif_streams(one, 1).error(),
            "设备枚举结果缺少视频源标识（SourceToken），无法确认各通道的对应关系，已拒绝猜选流——"
            "请核对登记的通道号，或换用手工登记流地址的方式");
}

TEST(OnvifProfiles, WindowIsBoundedAndCutAtACharacter) {
  // The Width beyond 8000 bytes of the start tag is not read; the cut never splits a character.
  std::string filler;
  while (filler.size() < 7999) filler += "仓";
  const std::string reply = "<Profiles token=\"t\">" + filler + "<Width>9</Width></Profiles>";
  const auto p = parse_onvif_profiles(reply);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].width, 0u);
}

class OnvifDevice : public ::testing::Test {
 protected:
  OnvifDevice() {
    io_.pool = &pool_;
    source_.id = "cam-1";
    source_.adapter_code = "generic_onvif_rtsp";
    source_.nvr_host = device_.host();
  }
  std::expected<std::size_t, std::string> resolve() {
    return runtime_.block_on(resolve_onvif_streams(source_, method_, io_));
  }
  testing::FakeOnvifDevice device_;
  boost::asio::thread_pool pool_{2};
  rt::Runtime runtime_{1, pool_};
  IngestIo io_;
  IngestSource source_;
  OnvifRtspAdapter method_;
};

TEST_F(OnvifDevice, ResolvesStreamsWithACheckedDigest) {
  device_.require_credential("admin&co", "s3cret");
  source_.credential = CameraCredential{"admin&co", base::Secret("s3cret")};
  device_.set_profiles({
      {.token = "main",
       .name = "M",
       .width = 1920,
       .height = 1080,
       .source_token = "V1",
       .uri = "rtsp://dev:pw@10.0.0.2:554/main"},
      {.token = "sub",
       .name = "S",
       .width = 640,
       .height = 360,
       .source_token = "V1",
       .uri = "rtsp://10.0.0.2:554/sub"},
      {.token = "nouri", .name = "N", .source_token = "V1", .uri = std::nullopt},
  });
  hub::testing::LogCapture log("vision_onvif");
  EXPECT_EQ(resolve(), 2u);
  EXPECT_EQ(device_.tokens_accepted(), 4u);
  EXPECT_EQ(device_.tokens_refused(), 0u);
  EXPECT_EQ(method_.cache_get("cam-1", true), "rtsp://10.0.0.2:554/main");
  EXPECT_EQ(method_.cache_get("cam-1", false), "rtsp://10.0.0.2:554/sub");
  EXPECT_EQ(log.count("vision onvif: profile nouri 取流地址失败，跳过：ONVIF 设备没有返回流地址"),
            1u);
  for (const auto& r : device_.http().requests()) {
    EXPECT_EQ(r.header("Content-Type"), "application/soap+xml; charset=utf-8");
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  }
  // The credential added back when the stream is opened.
  EXPECT_EQ(method_.input_args(source_, true)->back(),
            "rtsp://admin%26co:s3cret@10.0.0.2:554/main");
}

TEST_F(OnvifDevice, WrongPasswordGetsTheHttpErrorText) {
  device_.require_credential("admin", "right");
  source_.credential = CameraCredential{"admin", base::Secret("wrong")};
  EXPECT_EQ(resolve().error(),
            "ONVIF 设备返回了错误（HTTP 401 Unauthorized）——请检查设备地址、账号密码与 ONVIF "
            "是否已开启");
  EXPECT_EQ(device_.tokens_refused(), 1u);
  EXPECT_FALSE(method_.cache_get("cam-1", true));
}

TEST_F(OnvifDevice, CredentialsInTheHostAreNeverSent) {
  hub::testing::LogCapture log({"vision_onvif", "vision_ingest"});
  source_.nvr_host = "http://admin:topsecret@" + device_.host();
  device_.http().script({.target_prefix = "/onvif/media_service", .status = 500});
  const auto r = resolve();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("topsecret"), std::string::npos);
  const auto got = device_.http().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].header("Authorization").has_value());
  EXPECT_EQ(log.text().find("topsecret"), std::string::npos);
}

TEST_F(OnvifDevice, TransportFailures) {
  device_.http().script({.target_prefix = "/onvif/media_service",
                         .body = std::string((std::size_t{4} << 20) + 1, 'x')});
  EXPECT_EQ(resolve().error(), "ONVIF 响应读取失败：reply body larger than 4194304 bytes");
  source_.nvr_host = "127.0.0.1:" + std::to_string(testing::refused_port());
  EXPECT_TRUE(resolve().error().starts_with("ONVIF 请求失败（设备可能不在线）："));
  source_.nvr_host.reset();
  source_.source_ref = " ";
  EXPECT_EQ(resolve().error(), "这台相机没有可用的 ONVIF 地址（未填 NVR 地址/相机地址）");
}

TEST_F(OnvifDevice, NoAnswerEndsAtTheTenSecondLimit) {
  device_.http().script({.target_prefix = "/onvif/media_service", .delay = 60s});
  const auto start = std::chrono::steady_clock::now();
  const auto r = resolve();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("ONVIF 请求失败（设备可能不在线）：")) << r.error();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace hub::vision
